// Splits what an attached client wrote to its terminal into live output and
// replays, the way the host terminal reads it: a replay is everything between
// a start marker (ESC ]7727;action=pty-replay-start;value=V ESC \) and the
// matching end marker (CAN ESC ]7727;action=pty-replay-end;value=V ESC \).
// Anything outside a pair is live output. A start marker without its end yet
// leaves the replay open (`complete` false).
//
// Pure and thread-compatible; a ReplayWatch belongs to one reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/resumable_find.h"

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

// Whether output that only grows between looks holds, at or after byte
// `from`, a complete replay: the first one parseReplayStream would find
// there, with its end marker. Each look resumes each marker's search where
// the last one stopped, so a wait that looks after every read of a large
// replay does not parse it again from the start each time.
class ReplayWatch {
 public:
  explicit ReplayWatch(std::size_t from);
  bool complete(std::string_view output);

 private:
  ResumableFind start_;
  std::optional<ResumableFind> startClose_;  // once the start marker's prefix is found
  std::optional<ResumableFind> end_;         // once the start marker is whole
  std::optional<ResumableFind> endClose_;    // once the end marker's prefix is found
};

std::string replayStartMarker(std::string_view value);
std::string replayEndMarker(std::string_view value);

}  // namespace orvex::e2e
