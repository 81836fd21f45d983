/*
 * Evaluates again the delegation join that holds a changed delegation and writes the consequences
 * into the caller's open change. reevaluateDelegationJoin finds the one join and its parent run,
 * resolves member positions, expires members past the earlier deadline, then hands the members to
 * evaluateDelegationJoin. The outcome, completion time, continuation state and summary are set
 * through applyJoinOutcome and the join is stored; an early settle cancels open members whose
 * policy is Cancel, and an impossible join fails a parent that is not yet terminal, together with
 * its task. Every stored record is appended to the caller's change list, checked against
 * kMaxDelegationChanges before each store.
 */
#include "divida/delegation/join_reevaluation.h"

#include <algorithm>
#include <string>
#include <utility>

#include "divida/records/delegation/join_evaluation.h"
#include "divida/runs/run_transition.h"
#include "divida/state/join_summary.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

bool holds(const DelegationJoin& join, std::string_view delegationId) {
  return std::find(join.delegationIds.begin(), join.delegationIds.end(), delegationId) != join.delegationIds.end();
}

// The earlier of two optional deadlines.
std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  // An absent deadline sets no bound: earlier(nullopt, 500) is 500, earlier(700, 500) is 500.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A delegation ended at `nowMs`, never before it was made.
Delegation ended(Delegation d, DelegationState state, std::int64_t nowMs) {
  d.state = state;
  // Clamped so a skewed clock cannot end it before its creation: created at 1000, now 900, gives
  // 1000.
  d.completedAtMs = std::max(nowMs, d.createdAtMs);
  return d;
}

}  // namespace

Result<void> failParentOfImpossibleJoin(StateChange& change, DurableState& state, std::size_t runAt,
                                        std::int64_t nowMs, ChangeList& changes) {
  Run run = state.runs[runAt];
  const auto taskAt = findIndex<Task>(state, run.taskId);
  if (!taskAt) return fail(Error::CorruptStore);
  // Room is needed for both the task and the run: with 68 already listed, 70 exceeds 69 and fails
  // before anything is stored.
  if (changes.size() + 2 > kMaxDelegationChanges) return fail(Error::StoreFull);
  const std::int64_t at = std::max({nowMs, run.createdAtMs, run.lastActivityAtMs, run.startedAtMs.value_or(nowMs)});
  run.state = RunState::Failed;
  run.lastActivityAtMs = at;
  run.finishedAtMs = at;
  run.resultSummary = std::string(kJoinImpossibleSummary);
  Task task = state.tasks[*taskAt];
  task.state = TaskState::Failed;
  // The task's completion is also kept no earlier than its creation or admission.
  task.completedAtMs = std::max({at, task.createdAtMs, task.admittedAtMs});
  task.resultSummary = run.resultSummary;
  if (auto r = storeListed(change, state.tasks, *taskAt, std::move(task), changes); !r) return r;
  return storeListed(change, state.runs, runAt, std::move(run), changes);
}

// Offered, Queued and Running are open; every other state counts as terminal.
bool isOpenDelegation(DelegationState state) {
  return state == DelegationState::Offered || state == DelegationState::Queued || state == DelegationState::Running;
}

std::optional<std::size_t> findJoinContainingDelegation(const StateSections& state, std::string_view delegationId) {
  for (std::size_t i = 0; i < state.delegationJoins.size(); ++i) {
    if (holds(state.delegationJoins[i], delegationId)) return i;
  }
  return std::nullopt;
}

Result<void> applyJoinOutcome(const DurableState& state, DelegationJoin& join, bool continuationWanted) {
  // Any earlier continuation run and state are cleared first, so only a satisfied join ends up
  // with Pending or Delivered.
  join.continuationRunId.reset();
  join.continuationState = ContinuationState::NotRequired;
  if (join.outcome == JoinOutcome::Pending) {
    join.resultSummary.reset();
    return {};
  }
  if (join.outcome == JoinOutcome::Satisfied) {
    join.continuationState = continuationWanted ? ContinuationState::Pending : ContinuationState::Delivered;
  }
  // Only a settled join gets a summary, built from the join and the current state.
  auto summary = formatDelegationJoinSummary(state, join);
  if (!summary) return fail(summary.error());
  join.resultSummary = std::move(*summary);
  return {};
}

Result<void> expirePastDeadline(StateChange& change, DurableState& state, std::span<const std::size_t> memberAt,
                                std::optional<std::int64_t> joinDeadline, std::int64_t nowMs, ChangeList& changes) {
  for (std::size_t at : memberAt) {
    const Delegation& d = state.delegations[at];
    const auto deadline = earlier(joinDeadline, d.deadlineMs);
    // Skipped when neither deadline exists, the earlier one is still ahead, or the member already
    // ended; a deadline equal to nowMs expires. For example, join deadline 1000, own 800, now 900:
    // 800 is past, so it expires.
    if (!deadline || *deadline > nowMs || !isOpenDelegation(d.state)) continue;
    // The bound is checked before each store, so a StoreFull here leaves earlier expirations in
    // the change for the caller to take back.
    if (changes.size() >= kMaxDelegationChanges) return fail(Error::StoreFull);
    if (auto r = storeListed(change, state.delegations, at, ended(d, DelegationState::Expired, nowMs), changes); !r) {
      return r;
    }
  }
  return {};
}

std::vector<JoinMember> evaluatedMembers(const StateSections& state, std::span<const std::size_t> memberAt,
                                         DelegationJoin& join) {
  std::vector<JoinMember> members;
  // The lists are rebuilt from scratch each time so repeated evaluations never duplicate ids.
  join.terminalDelegationIds.clear();
  join.successfulDelegationIds.clear();
  for (std::size_t at : memberAt) {
    const Delegation& d = state.delegations[at];
    members.push_back({d.id, join.parentRunGeneration, d.state});
    // A Completed member lands in both lists; Failed, Expired or Cancelled ones only in the
    // terminal list.
    if (!isOpenDelegation(d.state)) join.terminalDelegationIds.push_back(d.id);
    if (d.state == DelegationState::Completed) join.successfulDelegationIds.push_back(d.id);
  }
  return members;
}

Result<void> cancelOpenMembers(StateChange& change, DurableState& state, std::span<const std::size_t> memberAt,
                               std::int64_t nowMs, ChangeList& changes) {
  for (std::size_t at : memberAt) {
    const Delegation& d = state.delegations[at];
    // Open members with any other cancellation policy keep running after the join settles.
    if (!isOpenDelegation(d.state) || d.cancellationPolicy != CancellationPolicy::Cancel) continue;
    if (changes.size() >= kMaxDelegationChanges) return fail(Error::StoreFull);
    if (auto r = storeListed(change, state.delegations, at, ended(d, DelegationState::Cancelled, nowMs), changes);
        !r) {
      return r;
    }
  }
  return {};
}

Result<std::optional<JoinStanding>> reevaluateDelegationJoin(StateChange& change, DurableState& state,
                                                             std::string_view delegationId, std::int64_t nowMs,
                                                             ChangeList& changes) {
  const auto joinAt = findJoinContainingDelegation(state, delegationId);
  if (!joinAt) return std::nullopt;
  // The first join holding the delegation was found; one later in the list holding it too means
  // the store is corrupt.
  for (std::size_t i = *joinAt + 1; i < state.delegationJoins.size(); ++i) {
    if (holds(state.delegationJoins[i], delegationId)) return fail(Error::CorruptStore);
  }
  DelegationJoin join = state.delegationJoins[*joinAt];
  const auto runAt = findIndex<Run>(state, join.parentRunId);
  if (!runAt || state.runs[*runAt].generation != join.parentRunGeneration) return fail(Error::CorruptStore);
  // A settled join is not evaluated again, and nothing is listed for it.
  if (join.outcome != JoinOutcome::Pending) return JoinStanding{std::move(join), state.runs[*runAt]};

  // Members past a deadline expire before the join is judged.
  std::vector<std::size_t> memberAt;
  memberAt.reserve(join.delegationIds.size());
  for (const std::string& id : join.delegationIds) {
    const auto at = findIndex<Delegation>(state, id);
    if (!at) return fail(Error::CorruptStore);
    memberAt.push_back(*at);
  }
  // Expiry runs first and is applied at once, so the members read next already show Expired.
  if (auto r = expirePastDeadline(change, state, memberAt, join.deadlineMs, nowMs, changes); !r) {
    return fail(r.error());
  }
  const std::vector<JoinMember> members = evaluatedMembers(state, memberAt, join);
  auto evaluation = evaluateDelegationJoin(join.policy, join.quorumRequired, members, std::nullopt);
  if (!evaluation) return fail(evaluation.error());

  join.outcome = evaluation->outcome;
  join.completedAtMs = join.outcome == JoinOutcome::Pending ? std::nullopt : std::optional<std::int64_t>(nowMs);
  // A continuation is always wanted here, so a satisfied join becomes Pending and awaits
  // queueJoinContinuation.
  if (auto r = applyJoinOutcome(state, join, true); !r) return fail(r.error());
  if (changes.size() >= kMaxDelegationChanges) return fail(Error::StoreFull);
  // Stored as a copy because the join is also returned.
  if (auto r = storeListed(change, state.delegationJoins, *joinAt, join, changes); !r) return fail(r.error());

  if (evaluation->settleEarly) {
    if (auto r = cancelOpenMembers(change, state, memberAt, nowMs, changes); !r) return fail(r.error());
  }
  // A parent already in a terminal state is left alone.
  if (join.outcome == JoinOutcome::Impossible && !isTerminalRunState(state.runs[*runAt].state)) {
    if (auto r = failParentOfImpossibleJoin(change, state, *runAt, nowMs, changes); !r) return fail(r.error());
  }
  // The parent is read after any failure was applied, so the copy shows it failed.
  return JoinStanding{std::move(join), state.runs[*runAt]};
}

}  // namespace orvex::divida
