/*
 * Each event method moves state_ and returns the marker the terminal is owed. Only onOutput gives
 * a start marker; closeOwed and onReconnect give the end marker. The returned views point into
 * markers_, so they stay valid only while the framer lives.
 */
#include "zuza/client/replay_framer.h"

namespace orvex::zuza {

std::string_view replayStateName(ReplayState state) {
  switch (state) {
    case ReplayState::Initial: return "initial";
    case ReplayState::Announced: return "announced";
    case ReplayState::Replaying: return "replaying";
    case ReplayState::Implicit: return "implicit";
    case ReplayState::Live: return "live";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

std::string_view ReplayFramer::closeOwed() {
  // Read before state_ changes, because endMarkerOwed depends on state_.
  const bool owed = endMarkerOwed();
  state_ = ReplayState::Live;
  return owed ? std::string_view(markers_.end) : std::string_view();
}

std::string_view ReplayFramer::onReplayStart() {
  state_ = ReplayState::Announced;
  return {};
}

std::string_view ReplayFramer::onOutput() {
  switch (state_) {
    case ReplayState::Initial:
      state_ = ReplayState::Implicit;
      return markers_.start;
    case ReplayState::Announced:
      state_ = ReplayState::Replaying;
      return markers_.start;
    default:
      return {};
  }
}

std::string_view ReplayFramer::onReplayEnd() { return closeOwed(); }

std::string_view ReplayFramer::onUserInput() {
  // From Initial this goes straight to Live: if the user types before any output, later output
  // gets no start marker.
  if (state_ == ReplayState::Implicit || state_ == ReplayState::Initial) return closeOwed();
  return {};
}

std::string_view ReplayFramer::onQuietTimeout() {
  if (state_ == ReplayState::Implicit) return closeOwed();
  return {};
}

// Unlike closeOwed, this returns to Initial, so output on the next connection can open a new
// replay.
std::string_view ReplayFramer::onReconnect() {
  const bool owed = endMarkerOwed();
  state_ = ReplayState::Initial;
  return owed ? std::string_view(markers_.end) : std::string_view();
}

}  // namespace orvex::zuza
