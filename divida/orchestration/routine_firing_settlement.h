// Routine firings follow their workflow runs: an open firing (admitted or
// started) takes the state its run implies, started while the run is
// queued, running or waiting, and the run's own outcome (succeeded, failed,
// cancelled) once it has ended, which frees the firing's place under the
// routine's maximum_concurrent_firings. Each firing that moves is a change
// of its own with its own event, so a pass that ends part-way keeps what it
// did before.
//
// A firing the pass cannot follow (no workflow run named, or one that is
// not stored) is skipped for this pass and the pass goes on: one record's
// data never stops the daemon's background work.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineFiringReconciledSummary = "routine firing reconciled from workflow";

// The firing state a workflow run in `state` implies.
RoutineFiringState firingStateOfWorkflowRun(WorkflowRunState state);

struct RoutineFiringSettlement {
  std::uint64_t changes = 0;  // firings rewritten, each with its event
  std::uint64_t skipped = 0;  // open firings whose run cannot be found
};

// One pass over the stored firings at `nowMs`, staged onto the state's open
// change (or changes of their own). DurabilityUnavailable (before anything,
// or once a write has failed) and OutOfMemory end the pass; every other
// failure skips its firing.
Result<RoutineFiringSettlement> settleRoutineFirings(DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
