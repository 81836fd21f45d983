// Storing the records the client keeps in the daemon's state: crews,
// triggers and handoffs. Each accepted record replaces the stored one of its
// id in its place (or is appended), is announced by one event carrying it
// and is committed, also when nothing changed: a repeat is applied again.
// The daemon attaches no behaviour of its own to them beyond this.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/client_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kCrewUpdatedSummary = "crew definition updated";
inline constexpr std::string_view kTriggerUpdatedSummary = "trigger definition updated";
inline constexpr std::string_view kHandoffUpdatedSummary = "handoff record updated";

// Each stores a record its validator has accepted. DurabilityUnavailable,
// StoreFull for a new id when the section is full, OutOfMemory, the event's
// or the commit's error; any failure before the write leaves the state as it
// was.
Result<void> applyCrew(DurableState& state, const Crew& crew);
Result<void> applyTrigger(DurableState& state, const Trigger& trigger);

// Also HandoffBindingMismatch when a handoff of the id is stored under
// another delivery id (absent counts as empty) or in a delivery state the
// new one may not follow.
Result<void> applyHandoff(DurableState& state, const Handoff& handoff);

}  // namespace orvex::divida
