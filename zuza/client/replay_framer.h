// The attach loop's replay state: which replay marker, if any, the terminal
// is owed as keeper frames, user input, quiet time and reconnections arrive.
// A current keeper announces every replay (replay_start ... replay_end); an
// older one just sends output, and then the first burst counts as the replay
// until 25 ms pass without output or the user types.
//
// Each event returns the marker bytes to write before anything else of the
// event (empty when none). Pure; thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "zuza/client/replay_markers.h"

namespace orvex::zuza {

enum class ReplayState { Initial, Announced, Replaying, Implicit, Live };

std::string_view replayStateName(ReplayState state);

class ReplayFramer {
 public:
  explicit ReplayFramer(ReplayMarkers markers) : markers_(std::move(markers)) {}

  ReplayState state() const { return state_; }
  // An end marker must still be written (a replay is open on the terminal).
  bool endMarkerOwed() const { return state_ == ReplayState::Replaying || state_ == ReplayState::Implicit; }
  const ReplayMarkers& markers() const { return markers_; }

  std::string_view onReplayStart();
  std::string_view onOutput();
  std::string_view onReplayEnd();
  // The user typed: an unannounced replay ends here.
  std::string_view onUserInput();
  // 25 ms passed without output while a replay was implicit.
  std::string_view onQuietTimeout();
  // The connection is about to be replaced.
  std::string_view onReconnect();

 private:
  std::string_view closeOwed();

  ReplayMarkers markers_;
  ReplayState state_ = ReplayState::Initial;
};

}  // namespace orvex::zuza
