/*
 * Moves delegations forward through their states and runs the passes that expire them and bring
 * them in line with their children. transitionDelegation is the one path of change: inside
 * changeState it checks the id and the move, stores the new record, has the delegation's join
 * re-evaluated, adds an optional receipt and records one event before installing. The deadline
 * sweep and the reconcile pass both go through sweepOne, which calls transitionDelegation and
 * counts moved and skipped delegations. deriveDelegationState reads only the latest run of each
 * child task and gives reconcile its target.
 */
#include "divida/delegation/delegation_lifecycle.h"

#include <array>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "divida/delegation/join_reevaluation.h"
#include "divida/runs/task_commands.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Indexed by the state's enum value, so the order here must follow DelegationState's declared
// order.
constexpr std::array<std::string_view, records::enumCount<DelegationState>()> kChangeSummaries{
    "delegation offered", "delegation queued",    "delegation running", "delegation completed",
    "delegation failed",  "delegation cancelled", "delegation expired"};

// Forward only: an open delegation may move to any later state.
bool mayMove(DelegationState from, DelegationState to) { return isOpenDelegation(from) && to > from; }

// The receipt names the delegation as its entity and carries no second entity.
Result<void> appendDelegationReceipt(StateChange& change, const DelegationReceiptRequest& receipt,
                                     std::string_view delegationId) {
  return appendOrchestrationReceipt(change, receipt.idempotencyKey, OrchestrationReceiptKind::Delegation,
                                    delegationId, std::nullopt, receipt.requestDigest);
}

// One transition of a sweep, counted: a delegation the sweep cannot take is
// skipped; only the errors that end the sweep are returned.
Result<void> sweepOne(DurableState& state, const std::string& id, DelegationState target, std::int64_t nowMs,
                      DelegationPassCount& count) {
  // A refusal such as an unknown, ended or backward-moving delegation is counted as skipped; only
  // an error that endsPass picks stops the caller's loop.
  auto moved = transitionDelegation(state, id, target, nowMs, std::nullopt);
  if (!moved) {
    if (endsPass(moved.error())) return fail(moved.error());
    ++count.skipped;
    return {};
  }
  // A delegation already in the target comes back unchanged and counts as neither a change nor a
  // skip.
  if (moved->changed) ++count.changes;
  return {};
}

}  // namespace

std::string_view delegationChangeSummary(DelegationState state) {
  return kChangeSummaries[static_cast<std::size_t>(state)];
}

Result<DelegationTransition> transitionDelegation(DurableState& state, std::string_view id, DelegationState target,
                                                  std::int64_t nowMs,
                                                  const std::optional<DelegationReceiptRequest>& receipt) {
  return changeState(state, [&](StateChange& change) -> Result<DelegationTransition> {
    if (!isUuid(id)) return fail(Error::InvalidDelegation);
    const auto at = findIndex<Delegation>(state, id);
    if (!at) return fail(Error::UnknownDelegation);
    // Copied so the checks and the receipt below do not read through a reference into the vector
    // that storeListed writes to.
    const Delegation current = state.delegations[*at];
    // Room is judged once, before anything is written, so a StoreFull refusal leaves the state as
    // it was.
    const bool roomForReceipt = state.orchestrationReceipts.size() < kMaxOrchestrationReceipts;
    // Tested before the terminal check, so asking a completed delegation for completed succeeds
    // with changed false. No event is made; with a receipt the change is installed holding only
    // that receipt, and without one nothing is installed.
    if (current.state == target) {
      if (receipt) {
        if (!roomForReceipt) return fail(Error::StoreFull);
        if (auto r = appendDelegationReceipt(change, *receipt, current.id); !r) return fail(r.error());
        if (auto r = change.install(); !r) return fail(r.error());
      }
      return DelegationTransition{current, std::nullopt, std::nullopt, false};
    }
    if (!isOpenDelegation(current.state)) return fail(Error::DelegationTerminalImmutable);
    if (!mayMove(current.state, target)) return fail(Error::InvalidDelegationTransition);
    if (receipt && !roomForReceipt) return fail(Error::StoreFull);

    Delegation next = current;
    next.state = target;
    // Clamped so an ended delegation never finishes before it was made: created at 1000 and swept
    // at 900 gives 1000.
    if (!isOpenDelegation(target)) next.completedAtMs = std::max(nowMs, next.createdAtMs);
    ChangeList changes;
    if (auto r = storeListed(change, state.delegations, *at, next, changes); !r) return fail(r.error());
    // The re-evaluation appends its entries to changes after the delegation's, so the event lists
    // the delegation first, then the join and any parent task and run it touched. An empty
    // optional means no join was re-evaluated and the event is a plain DelegationChanged
    // correlated with the delegation itself.
    auto standing = reevaluateDelegationJoin(change, state, next.id, nowMs, changes);
    if (!standing) return fail(standing.error());
    if (receipt) {
      if (auto r = appendDelegationReceipt(change, *receipt, next.id); !r) return fail(r.error());
    }
    const bool joined = standing->has_value();
    EventInput& event = change.event(joined ? EventKind::DelegationJoinChanged : EventKind::DelegationChanged,
                                     delegationChangeSummary(target), nowMs);
    event.runId = next.parentRunId;
    event.taskId = next.parentTaskId;
    event.roomId = next.sourceRoomId;
    event.threadId = next.sourceThreadId;
    event.delegationId = next.id;
    event.correlationId = joined ? (*standing)->join.id : next.id;
    event.causationId = next.parentRunId;
    if (joined) event.state = (*standing)->parentRun.state;
    event.changes = std::move(changes);
    if (auto r = change.install(); !r) return fail(r.error());

    // Read back from the store after install rather than from next.
    DelegationTransition result{state.delegations[*at], std::nullopt, std::nullopt, true};
    if (joined) {
      result.join = std::move((*standing)->join);
      result.parentRun = std::move((*standing)->parentRun);
    }
    return result;
  });
}

Result<DelegationPassCount> sweepDelegationDeadlines(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  DelegationPassCount count;
  // Ids are collected before any transition, so the loop never walks state.delegations while a
  // change writes to it.
  std::vector<std::string> due;
  for (const Delegation& d : state.delegations) {
    if (d.deadlineMs && *d.deadlineMs <= nowMs && isOpenDelegation(d.state)) due.push_back(d.id);
  }
  for (const std::string& id : due) {
    if (auto r = sweepOne(state, id, DelegationState::Expired, nowMs, count); !r) return fail(r.error());
  }
  // A join's deadline reaches members whose own deadline is later or unset.
  due.clear();
  // Only pending joins with a deadline at or before nowMs take part.
  for (const DelegationJoin& j : state.delegationJoins) {
    if (!j.deadlineMs || *j.deadlineMs > nowMs || j.outcome != JoinOutcome::Pending) continue;
    // A member listed in two joins is queued twice; the second time it has already ended and is
    // passed over.
    for (const std::string& id : j.delegationIds) due.push_back(id);
  }
  for (const std::string& id : due) {
    const Delegation* d = findRecord<Delegation>(state, id);
    // A join member with no delegation record counts as skipped.
    if (d == nullptr) {
      ++count.skipped;
      continue;
    }
    // Members expired in the first phase or ended otherwise are passed over without being counted.
    if (!isOpenDelegation(d->state)) continue;
    if (auto r = sweepOne(state, id, DelegationState::Expired, nowMs, count); !r) return fail(r.error());
  }
  return count;
}

Result<DelegationState> deriveDelegationState(const DurableState& state, std::span<const std::string> childTaskIds) {
  if (childTaskIds.empty()) return fail(Error::InvalidDelegationChildren);
  std::size_t active = 0, succeeded = 0, cancelled = 0, failed = 0;
  for (const std::string& taskId : childTaskIds) {
    const auto taskAt = findIndex<Task>(state, taskId);
    if (!taskAt) return fail(Error::UnknownTask);
    const auto runAt = findIndex<Run>(state, state.tasks[*taskAt].latestRunId);
    if (!runAt) return fail(Error::UnknownRun);
    switch (state.runs[*runAt].state) {
      // A run not yet started counts as neither active nor ended.
      case RunState::Queued:
      case RunState::Admitted:
        break;
      case RunState::Succeeded:
        ++succeeded;
        break;
      case RunState::Cancelled:
        ++cancelled;
        break;
      case RunState::Failed:
      case RunState::Interrupted:
      case RunState::TimedOut:
      case RunState::Rejected:
      case RunState::Lost:
        ++failed;
        break;
      // Every other state, such as working or waiting on delegation, counts as started.
      default:
        ++active;
        break;
    }
  }
  const std::size_t n = childTaskIds.size();
  if (succeeded == n) return DelegationState::Completed;
  // For example {Succeeded, Cancelled} gives succeeded 1 and cancelled 1: all ended but not all
  // cancelled, so Failed.
  if (succeeded + cancelled + failed == n) {
    return succeeded == 0 && failed == 0 ? DelegationState::Cancelled : DelegationState::Failed;
  }
  // For example {Succeeded, Queued} has nothing active, so Queued.
  return active > 0 ? DelegationState::Running : DelegationState::Queued;
}

Result<DelegationPassCount> reconcileDelegationStates(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  DelegationPassCount count;
  for (std::size_t i = 0; i < state.delegations.size(); ++i) {
    const Delegation& d = state.delegations[i];
    // Delegations without child tasks are left to requests and the deadline sweep.
    if (!isOpenDelegation(d.state) || d.childTaskIds.empty()) continue;
    auto derived = deriveDelegationState(state, d.childTaskIds);
    // A child task or run that cannot be found counts as skipped, not as an error.
    if (!derived) {
      ++count.skipped;
      continue;
    }
    DelegationState target = *derived;
    // mayMove would refuse running to queued and count a skip; keeping the target at running makes
    // this a quiet no-op instead.
    if (d.state == DelegationState::Running && target == DelegationState::Queued) target = DelegationState::Running;
    if (target == d.state) continue;
    // The id is copied because the transition can write to state.delegations, which d points into.
    const std::string id = d.id;
    if (auto r = sweepOne(state, id, target, nowMs, count); !r) return fail(r.error());
  }
  return count;
}

Result<Run> cascadeRunCancellation(DurableState& state, std::string_view taskId, std::int64_t nowMs) {
  // The run's own cancellation settles what it waits on and cancels the
  // delegations that go with it; the pass carries it further down.
  return cancelLatestRun(state, taskId, nowMs);
}

}  // namespace orvex::divida
