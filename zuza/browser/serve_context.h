// What every connection of one file browser shares: the canonical root and a
// descriptor of it that served paths are opened beneath, the browse-mode switch, the limits on one connection, and the time of the last
// accepted request, which drives the idle timeout.
//
// Thread-safety: all fields but the atomics are written once before the
// first connection thread starts and only read afterwards; lastActivityMs is
// stored with release ordering by connection threads.
#pragma once

#include "common/posix/clock.h"
#include "common/posix/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace orvex::zuza::browser {

// A client must deliver its whole request head within this time; a client
// that connects and stalls would otherwise hold its thread for good.
inline constexpr int kDefaultHeadReadLimitMs = 30000;
// An answer whose client stops reading for this long is abandoned.
inline constexpr int kDefaultSendStallLimitMs = 30000;

struct ServeContext {
  std::string root;  // canonical, no trailing "/" unless it is "/"
  orvex::UniqueFd rootFd;  // O_PATH descriptor of root
  bool browseMode = false;
  int headReadLimitMs = kDefaultHeadReadLimitMs;
  int sendStallLimitMs = kDefaultSendStallLimitMs;
  std::atomic<std::int64_t> lastActivityMs{0};
  // Connections being served; the accept loop refuses more than its cap.
  std::atomic<int> activeConnections{0};
};

using orvex::monotonicMs;

}  // namespace orvex::zuza::browser
