// Step reconciliation: workflow step runs and runs brought forward from the
// records that carry the work. In order, each delegation bound to a step
// run sets that step run's state, tasks and delegation; then, for each
// unfinished run (queued, running or waiting on a delegation), a blocked
// step whose dependencies all succeeded or were skipped becomes runnable,
// and the run takes its state, current steps and tasks from its step runs.
// Every record changed is its own change with its own event, so a pass that
// ends part-way keeps what it did before.
//
// A record the pass cannot take (a delegation naming no step run, bound
// against its step run's binding or moving it along a change a step run
// cannot make; a run whose definition or step runs are missing or whose
// tasks overflow) is skipped for this pass and the pass goes on: one
// record's data never stops the daemon's background work.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kStepReconciledFromDelegationSummary = "workflow step reconciled from delegation";
inline constexpr std::string_view kStepDependencyRunnableSummary = "workflow dependency became runnable";
inline constexpr std::string_view kRunReconciledFromStepsSummary = "workflow run reconciled from step truth";

// A run's tasks, gathered from its step runs, are bounded like the run's
// own list.
inline constexpr std::size_t kMaxWorkflowRunTasks = 64;

// The step run state a delegation in `state` implies.
StepRunState stepRunStateOfDelegation(DelegationState state);

// Whether a delegation may move a step run from `from` to `to`; an ended
// step run never moves, and a blocked one only to cancelled.
bool stepRunMayMove(StepRunState from, StepRunState to);

// Whether the pass could take `delegation`, a delegation about to be stored
// for a workflow step: its step run must exist (else CorruptStore), carry
// no other delegation (WorkflowStepBindingConflict) and be able to move to
// the state the delegation implies, outside a run waiting for approval
// (InvalidWorkflowStepTransition). A delegation the pass could never take
// would otherwise be stored for good and stop the next start-up.
Result<void> checkStepTakesDelegation(const StateSections& state, const Delegation& delegation);

struct StepReconciliation {
  std::uint64_t changes = 0;  // records rewritten, each with its event
  std::uint64_t skipped = 0;  // delegations and runs left for a later pass
};

// DurabilityUnavailable (before anything, or once a write has failed) and
// OutOfMemory end the pass; every other failure skips its record.
Result<StepReconciliation> reconcileWorkflowSteps(DurableState& state, std::int64_t nowMs);

}  // namespace orvex::divida
