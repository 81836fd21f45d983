/*
 * Reads the monotonic and realtime clocks as 64-bit nanosecond or millisecond counts.
 */
#include "common/posix/clock.h"

#include <ctime>

namespace orvex {

namespace {
std::int64_t readNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // For example, 2 s and 5 ns become 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

std::int64_t monotonicNs() { return readNs(CLOCK_MONOTONIC); }
std::int64_t monotonicMs() { return monotonicNs() / 1'000'000; }
std::int64_t wallClockMs() { return readNs(CLOCK_REALTIME) / 1'000'000; }

}  // namespace orvex
