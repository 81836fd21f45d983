/*
 * Turns a satisfied delegation join into a queued continuation run in one state change.
 * queueJoinContinuation checks the join, its waiting parent run and that run's task. It builds the
 * new run as a copy of the parent with the next attempt and generation, interrupts the parent,
 * points the task at the new run and admits it again, then marks the join queued. Task, parent,
 * new run and join are applied in that order and listed in one change list, which becomes the
 * single DelegationJoinChanged event installed last.
 */
#include "divida/delegation/join_continuation.h"

#include <algorithm>
#include <utility>

#include "divida/base/ids.h"
#include "divida/delegation/join_reevaluation.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_submission.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

// A satisfied join whose continuation was delivered or already queued answers false, as does every
// other outcome.
bool awaitsContinuation(const DelegationJoin& join) {
  return join.outcome == JoinOutcome::Satisfied && join.continuationState == ContinuationState::Pending;
}

Result<bool> queueJoinContinuation(DurableState& state, std::string_view joinId, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    const auto joinAt = findIndex<DelegationJoin>(state, joinId);
    if (!joinAt) return fail(Error::UnknownDelegationJoin);
    DelegationJoin join = state.delegationJoins[*joinAt];
    if (join.outcome != JoinOutcome::Satisfied) return fail(Error::DelegationContinuationNotRequired);
    // A repeated call after success lands here and answers false without changing anything; a
    // queued join naming no stored run is taken as corrupt.
    if (join.continuationState == ContinuationState::Queued) {
      if (!join.continuationRunId || !findIndex<Run>(state, *join.continuationRunId)) {
        return fail(Error::CorruptStore);
      }
      return false;
    }
    // Only Pending may still queue, and a pending join must not yet name a run and must carry the
    // summary the new run is told.
    if (join.continuationState != ContinuationState::Pending || join.continuationRunId || !join.resultSummary) {
      return fail(Error::InvalidDelegationContinuation);
    }
    if (state.runs.size() >= kMaxRuns) return fail(Error::StoreFull);
    const auto parentAt = findIndex<Run>(state, join.parentRunId);
    if (!parentAt) return fail(Error::CorruptStore);
    const divida::Run& waiting = state.runs[*parentAt];
    // The parent must still be the exact generation the join was made for and still waiting on
    // delegation; anything else means it has moved on.
    if (waiting.generation != join.parentRunGeneration || waiting.state != RunState::WaitingOnDelegation) {
      return fail(Error::InvalidDelegationParentState);
    }
    const auto taskAt = findIndex<Task>(state, waiting.taskId);
    if (!taskAt || state.tasks[*taskAt].latestRunId != waiting.id) return fail(Error::CorruptStore);
    // The id is derived from the join's continuation id, so the same join always yields the same
    // run id; a run already stored under it is a conflict, not a replay.
    const std::string runId = nameBasedUuid(join.continuationId, kNsDelegationContinuationRun);
    if (findIndex<Run>(state, runId)) return fail(Error::DelegationContinuationIdentityConflict);

    // Stored times never run backwards: the continuation starts no earlier
    // than the join settled or the parent was last active.
    const std::int64_t at = std::max({nowMs, waiting.lastActivityAtMs, waiting.createdAtMs,
                                      join.completedAtMs.value_or(nowMs), waiting.startedAtMs.value_or(nowMs)});
    // The copy keeps the parent's task, workspace and other fields, then clears the per-run ones
    // (credential binding, session, start, finish, result) so the run starts fresh as queued.
    divida::Run continuation = waiting;
    continuation.id = runId;
    // For example, a parent at attempt 2, generation 5 yields a continuation at attempt 3,
    // generation 6.
    continuation.attempt = waiting.attempt + 1;
    continuation.generation = waiting.generation + 1;
    continuation.state = RunState::Queued;
    continuation.continuationKind = ContinuationKind::DelegationJoin;
    continuation.continuationId = join.continuationId;
    continuation.continuationOfRunId = waiting.id;
    continuation.continuationInputSummary = join.resultSummary;
    continuation.credentialBindingId.reset();
    continuation.zuzaSessionId.reset();
    continuation.createdAtMs = at;
    continuation.lastActivityAtMs = at;
    continuation.startedAtMs.reset();
    continuation.finishedAtMs.reset();
    continuation.resultSummary.reset();

    divida::Run parent = waiting;
    parent.state = RunState::Interrupted;
    parent.lastActivityAtMs = at;
    parent.finishedAtMs = at;
    parent.resultSummary = join.resultSummary;
    Task task = state.tasks[*taskAt];
    task.latestRunId = runId;
    task.state = TaskState::Admitted;
    task.completedAtMs.reset();
    task.resultSummary.reset();
    join.continuationState = ContinuationState::Queued;
    join.continuationRunId = runId;

    ChangeList changes;
    if (auto r = storeListed(change, state.tasks, *taskAt, std::move(task), changes); !r) return fail(r.error());
    if (auto r = storeListed(change, state.runs, *parentAt, std::move(parent), changes); !r) return fail(r.error());
    // The new run is listed here but appended by a step whose undo pops it again if the change is
    // rolled back.
    changes.push_back(EventChange{continuation});
    change.step([&state, run = continuation]() mutable { return appendRun(state, std::move(run)); },
                [&state] { popLastRun(state); });
    // Applied before the join is replaced, so the run exists by the time the join naming it is
    // stored.
    if (auto r = change.apply(); !r) return fail(r.error());
    if (auto r = storeListed(change, state.delegationJoins, *joinAt, std::move(join), changes); !r) {
      return fail(r.error());
    }
    // The event is stamped with the same clamped time, correlated by the continuation id and
    // caused by the interrupted parent run.
    EventInput& event = change.event(EventKind::DelegationJoinChanged, kContinuationQueuedSummary, at);
    event.runId = continuation.id;
    event.taskId = continuation.taskId;
    event.workspaceId = continuation.workspaceId;
    event.state = RunState::Queued;
    event.correlationId = continuation.continuationId;
    event.causationId = continuation.continuationOfRunId;
    event.changes = std::move(changes);
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

}  // namespace orvex::divida
