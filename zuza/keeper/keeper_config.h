// What one keeper is started with: the session, the terminal size, the
// command and the ready descriptor. Plain data; thread-safe to copy.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace orvex::zuza
