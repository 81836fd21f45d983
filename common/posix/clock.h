// The two clocks every program reads: the steady clock for deadlines and
// intervals (never steps), and the wall clock for times that are stored or
// shown. The daemon reads both through its Io seam so tests can steer them;
// these are what that seam and the other programs call.
#pragma once

#include <cstdint>

namespace orvex {

std::int64_t monotonicNs();
std::int64_t monotonicMs();
std::int64_t wallClockMs();

}  // namespace orvex
