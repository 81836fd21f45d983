// Runs change state through one operation, transitionRun: it checks the
// move against the transition table, keeps the run's task in step (state,
// completion time, result summary), can finalize a runtime message of the
// run in the same commit, appends one state_transition event and commits
// the whole state. appendRun adds a new run with its index entry.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/runs/records.h"
#include "divida/state/state_lookups.h"
#include "divida/runs/runtime_message_finalization.h"

namespace orvex::divida {

// Whether `from` may move to `to`; a move to the same state is allowed
// unless `from` is terminal.
bool isRunTransitionAllowed(RunState from, RunState to);

// The summary of the event announcing a move to `state` ("run working").
std::string_view runEventSummary(RunState state);

// The task state that follows a run's move to `state`.
TaskState taskStateForRun(RunState state);

// Adds `run` to the runs list and the run index. CorruptStore when the id is
// already indexed, StoreFull when the index is full, OutOfMemory; the list
// is as it was after any failure.
Result<void> appendRun(DurableState& state, Run run);

// What still waits on `run` (as stored) when it leaves its waiting state,
// settled for the change that moves it: its pending request for human
// input is cancelled; a pending delegation join is cancelled with its
// summary (its open members go with it in the next reconciliation pass),
// and a satisfied one whose continuation the run can no longer take has
// that continuation failed. Either would otherwise name a run that no
// longer waits, which the next start-up refuses. Nothing for a run that
// waits on neither; CorruptStore when it waits on two of a kind, or the
// errors of the join summary.
struct SettledWaits {
  std::optional<std::pair<std::size_t, HumanInputRequest>> humanInput;
  std::optional<std::pair<std::size_t, DelegationJoin>> join;
};
Result<SettledWaits> settleWaitsOfRun(const DurableState& state, const Run& run, std::int64_t atMs);

// Moves run `runId` of generation `expectedGeneration` to `target` at
// `nowMs` (raised to the run's latest time, so stored times never run
// backwards). `summary` is recorded on the run and its task only for a
// terminal target. Errors in the order checked: DurabilityUnavailable,
// UnknownRun, StaleRunGeneration, TerminalRunImmutable, InvalidTransition,
// InvalidRuntimeMessageFinalization (a finalization other than none with a
// target other than succeeded), OutOfMemory, the finalization's own errors
// (prepareRuntimeMessageFinalization), then those of emitEvent (nothing
// changed) and of commitState (the change stays in memory). Returns the run
// after the change.
//
// A run that leaves a wait for the user or on delegations, to whatever
// state, has what waits on it settled (settleWaitsOfRun) in the same
// change, carried by the same event.
//
// The finalization's records (the runtime session made idle, the message
// made final or recorded) are stored with the run and its task and follow
// them among the event's changes. The finalized message's time is the run's
// finishing time.
Result<Run> transitionRun(DurableState& state, std::string_view runId, std::uint64_t expectedGeneration,
                          RunState target, std::int64_t nowMs, std::string_view summary,
                          const RuntimeMessageFinalization& finalization = NoRuntimeMessageFinalization{});

}  // namespace orvex::divida
