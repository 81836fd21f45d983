// Restart reconciliation: before anything else looks at a loaded state,
// bring it in line with the restart. No agent process survived it, so every
// open runtime session is lost, and every run that was executing either
// waits for its kept terminal to be reattached (it names one) or is lost
// (nothing identifies its process any more). Each change commits on its
// own, like a change made for a request, so a pass that stops at an error
// keeps what it did before.
//
// Start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"

namespace orvex::divida {

inline constexpr std::string_view kReconcilingAfterRestart = "restart requires exact zuza reconciliation";
inline constexpr std::string_view kLostAfterRestart = "restart found no exact process identity";

// The first pending human input request of the run at this generation.
const HumanInputRequest* findPendingHumanInputRequest(const StateSections& state, std::string_view runId,
                                                      std::uint64_t generation);

// DurabilityUnavailable when the store cannot commit, else the first error
// of a session or run change.
Result<void> reconcileRestart(DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
