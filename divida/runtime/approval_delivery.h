// Handing a decided approval to the agent process that waits for it: the
// live pool entry serving the approval's runtime session answers the
// agent's permission request with the option that matches the decision,
// and the delivery is recorded as delivered (or failed, with the loss of
// the process).
//
// Not thread-safe: serve loop thread (the client's owner), state lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/runs/approval_records.h"
#include "divida/runtime/agent_pool.h"

namespace orvex::divida {

// The approval after delivery; unchanged when it has no runtime delivery or
// no live entry serves its runtime session (it then stays
// pending_delivery). Refusals that touch neither agent nor state:
// UnknownApproval, RuntimeSessionParked, ApprovalNotRuntimeBound,
// ApprovalDeliveryBindingMismatch (the entry serves another run,
// generation, session or process), ApprovalDecisionPending. Then the
// errors of beginning the agent's turn; an answer that cannot be written
// records the delivery failed, and an answer that cannot be recorded ends
// the agent; both lose the process for its run and return their error.
// The approval is one of `state`; the slot of its run in `scheduler`
// follows what the delivery made of the run.
Result<Approval> deliverApprovalDecision(AgentPool& pool, DurableState& state, Scheduler& scheduler,
                                         std::string_view approvalId, std::int64_t nowMs);

}  // namespace orvex::divida
