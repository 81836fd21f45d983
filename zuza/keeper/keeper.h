// The keeper process of one session: takes the session lock, listens on the
// session socket, runs the login shell on a pseudo-terminal, publishes the
// session metadata, reports readiness on the ready descriptor, then serves
// up to 32 clients from one poll loop until the shell has been reaped, and
// cleans up its socket and metadata.
//
// Thread-safety: runKeeper owns the process (signal handlers, SIGPIPE, its
// children); call it once, on the process's only thread.
#pragma once

#include "zuza/core/error.h"
#include "zuza/keeper/keeper_config.h"

namespace orvex::zuza {

// The shell's exit code (a signal N gives 128 + N), or the start-up or loop
// error. A start-up failure has written 'F' to the ready descriptor.
Result<int> runKeeper(const KeeperConfig& config);

}  // namespace orvex::zuza
