// The body of `serve` with its per-connection limits as parameters, so that
// tests can run a real server with short limits. cmdServe runs it with the
// defaults.
//
// Thread-safety: as cmdServe: once per process, from the main thread.
#pragma once

#include <span>
#include <string>

#include "zuza/browser/serve_context.h"

namespace orvex::zuza::browser {

// Connections beyond this many at once are closed at once, unanswered:
// every connection holds a thread with a large stack.
inline constexpr int kDefaultMaxConnections = 128;

struct ServeLimits {
  int headReadLimitMs = kDefaultHeadReadLimitMs;
  int sendStallLimitMs = kDefaultSendStallLimitMs;
  int maxConnections = kDefaultMaxConnections;
};

int runServe(std::span<const std::string> args, const ServeLimits& limits);

}  // namespace orvex::zuza::browser
