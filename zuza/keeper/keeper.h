// The keeper process of one session: takes the session lock, listens on the
// session socket, runs the login shell on a pseudo-terminal, publishes the
// session metadata, reports readiness on the ready descriptor, then serves
// up to 32 clients from one poll loop until the shell has been reaped, and
// cleans up its socket and metadata.
//
// Thread-safety: runKeeper owns the process (signal handlers, SIGPIPE, its
// children); call it once, on the process's only thread.
#pragma once

#include <cstdint>
#include <string>

#include "zuza/core/error.h"
#include "zuza/core/takeover.h"

namespace orvex::zuza {

struct KeeperConfig {
  std::string sessionId;       // already validated
  uint16_t cols = 80;          // at least 1
  uint16_t rows = 24;          // at least 1
  std::string command;         // empty: a plain interactive login shell
  std::string workingDirectory;  // empty: the keeper's own
  int readyFd = -1;            // write end of the ready pipe; negative: none
  PortableMetadata portable;   // validated
};

// The shell's exit code (a signal N gives 128 + N), or the start-up or loop
// error. A start-up failure has written 'F' to the ready descriptor.
Result<int> runKeeper(const KeeperConfig& config);

}  // namespace orvex::zuza
