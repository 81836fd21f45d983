// Splits what an attached client wrote to its terminal into live output and
// replays, the way the host terminal reads it: a replay is everything between
// a start marker (ESC ]7727;action=pty-replay-start;value=V ESC \) and the
// matching end marker (CAN ESC ]7727;action=pty-replay-end;value=V ESC \).
// Anything outside a pair is live output. A start marker without its end yet
// leaves the replay open (`complete` false).
//
// Pure and thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex::e2e {

struct StreamSegment {
  enum class Kind { Live, Replay };
  Kind kind = Kind::Live;
  std::string bytes;
  std::string value;      // the markers' value (replays only)
  bool complete = true;   // false: a replay whose end marker has not come yet
  std::string endValue;   // the end marker's value, to check the pairing
};

struct ParsedStream {
  std::vector<StreamSegment> segments;
  // Concatenation of every segment's bytes: what the user saw, markers removed.
  std::string withoutMarkers() const;
  std::vector<const StreamSegment*> replays() const;
  std::string live() const;  // every live byte, in order
};

ParsedStream parseReplayStream(std::string_view output);

std::string replayStartMarker(std::string_view value);
std::string replayEndMarker(std::string_view value);

}  // namespace orvex::e2e
