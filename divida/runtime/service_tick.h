// The daemon's periodic background work, driven by the serve loop once per
// cycle (at least every 10 ms while input is idle, and after every chunk of
// input). The tick takes the state lock itself and must return by its
// deadline; it has nothing to pump until the agent runtime and the remote
// execution subsystems own work, so for now it returns at once.
//
// Called on the serve loop's thread only, never with the output lock held.
#pragma once

#include <cstdint>

#include "divida/core/daemon_context.h"
#include "divida/core/error.h"

namespace orvex::divida {

// How long one tick may pump after it starts; the serve loop passes its
// monotonic time plus this as the deadline.
inline constexpr std::uint64_t kServiceTickBudgetMs = 4;

// `deadlineMs` is on the monotonic clock, in milliseconds. An error ends the
// serve loop.
Result<void> serviceTick(DaemonContext& context, std::uint64_t deadlineMs);

}  // namespace orvex::divida
