// `kill <id> [--force] [--dir PATH]`: asks the session's keeper over its
// socket to end the shell (SIGTERM to its group, or SIGKILL with --force) and
// waits up to 1000 ms for the acknowledgement; with --force it then waits
// about a second more until the socket stops answering. The command signals
// no process itself and removes no file.
//
// Thread-compatible: writes standard error.
#pragma once

#include <span>
#include <string>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr int kShutdownAckTimeoutMs = 1000;
// After a forced shutdown: this many liveness tests, this far apart.
inline constexpr int kForcedStopProbes = 100;
inline constexpr int kForcedStopProbeIntervalMs = 10;

Result<int> cmdKill(std::span<const std::string> args);

}  // namespace orvex::zuza
