// Carrying a run's cancellation to the agent that executes it: the live
// local agent process serving the run gets its runtime session marked
// cancelling and the ACP session/cancel notification; a run executed
// through an execution binding gets that runtime session marked cancelling.
//
// Not thread-safe: serve loop thread (the clients' owner), state lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/runs/records.h"
#include "divida/runtime/agent_pool.h"

namespace orvex::divida {

// Whether a live process served the run (handled). The run is one of
// `state`; its slot in `scheduler` follows what the cancellation made of it.
Result<bool> cancelRunExecution(AgentPool& pool, DurableState& state, Scheduler& scheduler, std::string_view runId,
                                std::int64_t nowMs);
Result<void> markRuntimeSessionCancelling(DurableState& state, const Run& run, std::int64_t nowMs);

}  // namespace orvex::divida
