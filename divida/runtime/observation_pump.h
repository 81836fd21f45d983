// The one gate through which what an agent reports reaches the durable
// state (applyRuntimeObservation: identity checked against the stored
// runtime session and run, then only what the observation's kind may change
// is changed), and the pump that drains the observation queue of the agent
// session a pool entry serves, turning permission requests into bound
// requests and approvals and ending the agent when an observation cannot be
// applied.
//
// Not thread-safe: serve loop thread, state lock held; the pump also checks
// the client's owner thread before each observation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/runs/approval_records.h"
#include "divida/runtime/agent_pool_entry.h"
#include "divida/runtime/runtime_session_context.h"

namespace orvex::divida {

class Scheduler;

// "end_turn", "completed", "stop_sequence".
bool isSuccessStopReason(std::string_view text);
// "error", "failed", "refusal", "max_tokens", and "max_turn_requests", which
// ends a turn for the same kind of reason as "max_tokens".
bool isFailureStopReason(std::string_view text);

std::optional<Approval> findOpenRuntimeApproval(const DurableState& state, std::string_view runtimeSessionId,
                                                std::string_view processInstanceId);

// Applies the observation as one change (a part of the open change, or a
// top of its own). The observation stays the caller's.
Result<void> applyRuntimeObservation(const RuntimeSessionContext& context, const ObservationBody& observation,
                                     std::int64_t nowMs);

// The number of observations taken from the queue in this call. They are
// applied to `state`; an agent ended for a fault has its run's slot in
// `scheduler` settled.
Result<std::uint64_t> pumpProcessClient(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                        std::int64_t nowMs);

// Expires the approval deliveries of the entry's runtime session and marks
// the runtime sessions of its process lost; no run transition.
Result<void> losePoolEntryProcess(AgentPoolEntry& entry, DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
