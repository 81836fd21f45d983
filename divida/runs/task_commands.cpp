/*
 * Applies the after-submission commands to the durable state, each inside one StateChange or
 * through transitionRun, so a refused command leaves the records untouched. Cancellation settles
 * everything that waits on the run in one bounded event. Retry derives a new run from the latest
 * terminal one under an idempotency key. Reattachment and completion first match the run's stored
 * zuza session id. Completion also finishes the scheduler slot, and with a terminal response
 * records the final message under the hyphenated id from terminalRuntimeSessionId.
 */
#include "divida/runs/task_commands.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/runs/approval_resolution.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// One cancellation event carries the task, the run, a settled human input
// request or delegation join, and the delegations cancelled with the run.
inline constexpr std::size_t kMaxCancellationChanges = 68;

// Completed, failed, cancelled and expired are closed; every other delegation state counts as
// open, both for the retry check and for cancelling delegations with their run.
bool isClosedDelegation(DelegationState s) {
  return s == DelegationState::Completed || s == DelegationState::Failed || s == DelegationState::Cancelled ||
         s == DelegationState::Expired;
}

// Runs in these states are cancelled outright together with their task; any other live run only
// moves to cancelling.
bool neverStarted(RunState s) {
  return s == RunState::Queued || s == RunState::Admitted || s == RunState::WaitingOnDelegation;
}

// A delegated task may be retried only while the delegation that owns it
// is still open; a closed one needs a new delegation.
Result<void> checkDelegatedRetry(const DurableState& state, std::string_view taskId) {
  // A task named by no delegation is not delegated and passes.
  const Delegation* owner = nullptr;
  for (const Delegation& d : state.delegations) {
    if (std::find(d.childTaskIds.begin(), d.childTaskIds.end(), taskId) == d.childTaskIds.end()) continue;
    // A task listed by two delegations has no single owner and is reported as CorruptStore.
    if (owner != nullptr) return fail(Error::CorruptStore);
    owner = &d;
  }
  if (owner != nullptr && isClosedDelegation(owner->state)) {
    return fail(Error::DelegatedTaskRetryRequiresNewDelegation);
  }
  return {};
}

}  // namespace

RunState runStateForOutcome(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Succeeded:
      return RunState::Succeeded;
    case RunOutcome::Failed:
      return RunState::Failed;
    case RunOutcome::Cancelled:
      return RunState::Cancelled;
  }
  // Reached only for a value outside the three enumerators, which is treated as failed.
  return RunState::Failed;
}

// Inserts a hyphen before indexes 8, 12, 16 and 20, so a 32-character id becomes 36 characters
// grouped 8-4-4-4-12; the characters themselves are copied unchanged.
std::string terminalRuntimeSessionId(std::string_view zuza) {
  std::string id;
  id.reserve(kUuidTextLength);
  for (std::size_t i = 0; i < zuza.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
    id.push_back(zuza[i]);
  }
  return id;
}

void dropQueuedSlot(Scheduler& scheduler, std::string_view runId) {
  const SchedulerSlot* slot = scheduler.find(runId);
  // The finish result is discarded, so a slot that cannot be finished stays as it was.
  if (slot != nullptr && slot->state == SchedulerSlotState::Queued) (void)scheduler.finishSchedulerSlot(runId);
}

Result<Run> cancelLatestRun(DurableState& state, std::string_view taskId, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<Run> {
    const auto taskAt = findIndex<Task>(state, taskId);
    if (!taskAt) return fail(Error::UnknownTask);
    const auto runAt = findIndex<Run>(state, state.tasks[*taskAt].latestRunId);
    if (!runAt) return fail(Error::UnknownRun);
    // An ended latest run is refused, so a second cancel of a never-started run fails instead of
    // repeating.
    if (isTerminalRunState(state.runs[*runAt].state)) return fail(Error::AlreadyTerminal);
    Task task = state.tasks[*taskAt];
    Run run = state.runs[*runAt];
    // Keeps the run's times from going backwards: with nowMs 1000 and lastActivityAtMs 1200 the
    // cancel is stamped 1200.
    const std::int64_t at = std::max(nowMs, run.lastActivityAtMs);
    run.lastActivityAtMs = at;
    if (neverStarted(run.state)) {
      run.state = RunState::Cancelled;
      run.finishedAtMs = at;
      run.resultSummary = std::string(kCancelledByParentSummary);
      task.state = TaskState::Cancelled;
      task.completedAtMs = at;
      task.resultSummary = run.resultSummary;
    } else {
      // A started run only records the intent here; the task state and finish times are left as
      // they were.
      run.state = RunState::Cancelling;
    }
    // What waits on the run is settled in the same change: its open
    // request for human input or its delegation join, and the delegations
    // it made that are to be cancelled with it.
    auto waits = settleWaitsOfRun(state, state.runs[*runAt], at);
    if (!waits) return fail(waits.error());
    auto& humanInput = waits->humanInput;
    auto& join = waits->join;
    std::vector<std::pair<std::size_t, Delegation>> delegations;
    // Only delegations made by this run's generation, with policy Cancel and still open, are
    // cancelled.
    for (std::size_t i : positionsOfRun<Delegation>(state, run.id, run.generation)) {
      const Delegation& d = state.delegations[i];
      if (d.cancellationPolicy != CancellationPolicy::Cancel || isClosedDelegation(d.state)) continue;
      // Caps the changes one event carries: task and run count 2, plus one each for a settled
      // human input request and join. With both present, 4 + 64 reaches 68, so a 65th delegation
      // is refused; with neither, 66 fit.
      if (2 + (humanInput ? 1 : 0) + (join ? 1 : 0) + delegations.size() >= kMaxCancellationChanges) {
        return fail(Error::StoreFull);
      }
      Delegation next = d;
      next.state = DelegationState::Cancelled;
      next.completedAtMs = at;
      delegations.emplace_back(i, std::move(next));
    }

    change.eventFor(run, EventKind::Cancellation, kCancellationIntentSummary, at);
    change.put(state.tasks, *taskAt, std::move(task));
    change.put(state.runs, *runAt, std::move(run));
    if (humanInput) change.put(state.humanInputRequests, humanInput->first, std::move(humanInput->second));
    if (join) change.put(state.delegationJoins, join->first, std::move(join->second));
    for (auto& [i, d] : delegations) change.put(state.delegations, i, std::move(d));
    if (auto r = change.install(); !r) return fail(r.error());
    // Read back after install so the caller gets the run as stored.
    Run cancelled = state.runs[*runAt];
    // The run's pending workflow proposals are cancelled by the sweep; the
    // cancellation itself is committed, so a sweep failure is not this
    // request's (the next start-up or pass sweeps again).
    (void)sweepWorkflowProposalExpiry(state, at);
    return cancelled;
  });
}

Result<TaskAdmissionResult> retryTask(DurableState& state, std::string_view taskId, std::string_view idempotencyKey,
                                      std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<TaskAdmissionResult> {
    // Every idempotency key passes the same screen before anything is looked up under it.
    if (auto r = validateIdempotencyKey(idempotencyKey); !r) return fail(r.error());
    // A replay answers before the task is looked up, so repeating a retry that succeeded returns
    // the same admission even though the new run is no longer terminal.
    if (auto replay = replayTaskAdmission(state, idempotencyKey)) return std::move(*replay);
    const auto taskAt = findIndex<Task>(state, taskId);
    if (!taskAt) return fail(Error::UnknownTask);
    // Checked before the run state, so a task under a closed delegation is refused even when its
    // latest run has ended.
    if (auto r = checkDelegatedRetry(state, taskId); !r) return fail(r.error());
    const auto latestAt = findIndex<Run>(state, state.tasks[*taskAt].latestRunId);
    if (!latestAt) return fail(Error::UnknownRun);
    if (!isTerminalRunState(state.runs[*latestAt].state)) return fail(Error::RunNotTerminal);
    if (state.runs.size() >= kMaxRunsForRetry) return fail(Error::StoreFull);
    // The run id is derived from the key, so one key always names one run; a run with that id but
    // no admission for the key means the store is inconsistent.
    const std::string runId = nameBasedUuid(idempotencyKey, kNsRetry);
    if (findIndex<Run>(state, runId)) return fail(Error::CorruptStore);
    const Run& latest = state.runs[*latestAt];
    // The new run keeps the latest run's task, workspace, environment and other bindings, and
    // clears only timing, result, credential binding and session.
    Run run = latest;
    run.id = runId;
    // Attempt and generation each step by one: attempt 2, generation 2 gives attempt 3, generation
    // 3.
    run.attempt = latest.attempt + 1;
    run.generation = latest.generation + 1;
    run.state = RunState::Queued;
    run.createdAtMs = nowMs;
    run.lastActivityAtMs = nowMs;
    run.startedAtMs.reset();
    run.finishedAtMs.reset();
    run.resultSummary.reset();
    run.credentialBindingId.reset();
    run.zuzaSessionId.reset();

    Task task = state.tasks[*taskAt];
    task.latestRunId = runId;
    task.state = TaskState::Admitted;

    TaskAdmission admission;
    admission.key = std::string(idempotencyKey);
    admission.taskId = task.id;
    admission.runId = runId;

    EventInput& input = change.eventFor(run, EventKind::Retry, kRetryQueuedSummary, nowMs);
    input.correlationId = nameBasedUuid(idempotencyKey, kNsCommand);
    input.causationId = latest.id;
    // Taken before the moves below, so it holds the staged task and run; its event stays empty.
    TaskAdmissionResult result{task, run, std::nullopt, false};
    change.put(state.tasks, *taskAt, std::move(task));
    stageNewRun(change, std::move(run));
    change.append(state.idempotency, std::move(admission));
    // Taken back with the rest if the write fails, so the key stays unused.
    if (auto r = change.install(StateChange::OnFailedWrite::TakeBack); !r) return fail(r.error());
    return result;
  });
}

Result<Run> reattachRunTerminal(DurableState& state, std::string_view runId, std::string_view zuzaSessionId,
                                std::int64_t nowMs) {
  // Checks run in this order: session id format, run existence, identity against the stored id,
  // then state.
  if (!isZuzaSessionId(zuzaSessionId)) return fail(Error::InvalidZuzaSessionId);
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  if (!run.zuzaSessionId || *run.zuzaSessionId != zuzaSessionId) return fail(Error::RunIdentityMismatch);
  if (run.state == RunState::Working) return run;
  if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
  // Only a reconciling run can move back to working; any other live state is refused as an invalid
  // transition.
  if (run.state != RunState::Reconciling) return fail(Error::InvalidTransition);
  return transitionRun(state, runId, run.generation, RunState::Working, nowMs, kTerminalReattachedSummary);
}

Result<Run> completeRun(DurableState& state, Scheduler& scheduler, const RunCompletion& completion,
                        std::int64_t nowMs) {
  const auto at = findIndex<Run>(state, completion.runId);
  if (!at) return fail(Error::UnknownRun);
  // Kept so both paths below move only the generation whose identity was checked.
  const std::uint64_t generation = state.runs[*at].generation;
  {
    const Run& run = state.runs[*at];
    if (!run.zuzaSessionId || *run.zuzaSessionId != completion.zuzaSessionId) {
      return fail(Error::RunIdentityMismatch);
    }
  }
  const RunState target = runStateForOutcome(completion.outcome);

  if (!completion.terminalResponse) {
    const Run& run = state.runs[*at];
    // A run already in the target state answers unchanged; one ended in another state is refused.
    if (run.state == target) return run;
    if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
    auto moved = transitionRun(state, completion.runId, generation, target, nowMs, completion.summary);
    if (!moved) return fail(moved.error());
    // A run without a scheduler slot is accepted: UnknownRun from the scheduler is ignored, other
    // slot errors are returned.
    if (auto r = scheduler.finishSchedulerSlot(completion.runId); !r && r.error() != Error::UnknownRun) {
      return fail(r.error());
    }
    return moved;
  }

  const std::string sessionId = terminalRuntimeSessionId(completion.zuzaSessionId);
  const auto again = findIndex<Run>(state, completion.runId);
  if (!again) return fail(Error::UnknownRun);
  const Run& run = state.runs[*again];
  // A changed generation is refused as stale.
  if (run.generation != generation) return fail(Error::StaleRunGeneration);
  // A succeeded run counts as a repeat only if its finalized message for this run and generation
  // has exactly the same text; any difference is a replay conflict.
  if (run.state == RunState::Succeeded) {
    const RuntimeMessage* m = findRecord<RuntimeMessage>(state, sessionId, run.id);
    const bool repeat = m != nullptr && m->finalized && m->runId == run.id && m->runGeneration == run.generation &&
                        m->text == *completion.terminalResponse;
    if (!repeat) return fail(Error::RuntimeMessageReplayConflict);
    return run;
  }
  if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
  auto moved = transitionRun(state, completion.runId, generation, RunState::Succeeded, nowMs, completion.summary,
                             TerminalResponseFinalization{sessionId, *completion.terminalResponse});
  if (!moved) return fail(moved.error());
  // A missing slot is skipped; a slot already finished is reported as AlreadyTerminal, and any
  // other is finished.
  if (const SchedulerSlot* slot = scheduler.find(completion.runId)) {
    if (slot->state == SchedulerSlotState::Finished) return fail(Error::AlreadyTerminal);
    if (auto r = scheduler.finishSchedulerSlot(completion.runId); !r) return fail(r.error());
  }
  return moved;
}

}  // namespace orvex::divida
