/*
 * Gives the monotonic clock in whole milliseconds: seconds times 1000 plus truncated nanoseconds.
 */
#include "zuza/browser/serve_context.h"

#include <ctime>

namespace orvex::zuza::browser {

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 5 s and 2999999 ns give 5000 + 2 = 5002 ms.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace orvex::zuza::browser
