#include "divida/daemon/orchestration_reconciliation.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "divida/delegation/delegation_lifecycle.h"
#include "divida/delegation/human_input.h"
#include "divida/delegation/join_continuation.h"
#include "divida/delegation/join_reevaluation.h"
#include "divida/orchestration/routine_firing_settlement.h"
#include "divida/orchestration/workflow_steps.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/restart_reconciliation.h"
#include "divida/runtime/run_cancellation.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// A step's outcome counted; a record the step could not take is skipped.
Result<void> count(Result<bool> outcome, OrchestrationReconciliation& total) {
  if (!outcome) {
    if (endsPass(outcome.error())) return fail(outcome.error());
    ++total.skipped;
    return {};
  }
  if (*outcome) ++total.changes;
  return {};
}

Result<void> add(Result<DelegationPassCount> outcome, OrchestrationReconciliation& total) {
  if (!outcome) return fail(outcome.error());
  total.changes += outcome->changes;
  total.skipped += outcome->skipped;
  return {};
}

Result<void> checkDurability(const DurableState& state) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  return {};
}

// The latest run of each child task of the delegations that ended cancelled
// or expired and whose children go with them.
std::vector<std::pair<std::string, std::string>> childrenOfEndedDelegations(const DurableState& state,
                                                                            OrchestrationReconciliation& total) {
  std::vector<std::pair<std::string, std::string>> children;
  for (const Delegation& d : state.delegations) {
    if (d.cancellationPolicy != CancellationPolicy::Cancel) continue;
    if (d.state != DelegationState::Cancelled && d.state != DelegationState::Expired) continue;
    for (const std::string& taskId : d.childTaskIds) {
      const Task* task = findRecord<Task>(state, taskId);
      if (task == nullptr || !findIndex<Run>(state, task->latestRunId)) {
        ++total.skipped;
        continue;
      }
      children.emplace_back(taskId, task->latestRunId);
    }
  }
  return children;
}

// Brings the scheduler slot of `runId` in line with the run's state. A
// slot that cannot follow its run is skipped for this pass (false), so the
// caller leaves the rest of that record alone too.
Result<bool> settleSlot(DaemonContext& context, std::string_view runId, OrchestrationReconciliation& total) {
  auto settled = settleSchedulerSlot(*context.state, context.scheduler, runId);
  if (settled) return true;
  if (endsPass(settled.error())) return fail(settled.error());
  ++total.skipped;
  return false;
}

// Step 5: members of cancelled joins that go with the join are cancelled.
Result<void> cancelMembersOfCancelledJoins(DurableState& state, std::int64_t nowMs,
                                           OrchestrationReconciliation& total) {
  std::vector<std::string> members;
  // Cancelled joins stay stored with members that ended long ago: one pass
  // over the delegations serves every member of every such join, where a
  // look-up per member would scan the whole list for each.
  std::unordered_map<std::string_view, const Delegation*> delegations;
  for (const DelegationJoin& j : state.delegationJoins) {
    if (j.outcome != JoinOutcome::Cancelled) continue;
    if (delegations.empty()) {
      delegations.reserve(state.delegations.size());
      for (const Delegation& d : state.delegations) delegations.emplace(d.id, &d);
    }
    for (const std::string& id : j.delegationIds) {
      const auto found = delegations.find(id);
      const Delegation* d = found == delegations.end() ? nullptr : found->second;
      if (d == nullptr) {
        ++total.skipped;
        continue;
      }
      if (d->cancellationPolicy == CancellationPolicy::Cancel && isOpenDelegation(d->state)) members.push_back(id);
    }
  }
  for (const std::string& id : members) {
    auto moved = transitionDelegation(state, id, DelegationState::Cancelled, nowMs, std::nullopt);
    if (auto r = count(moved ? Result<bool>(moved->changed) : fail(moved.error()), total); !r) return r;
  }
  return {};
}

// Steps 6 and 7: the child runs of ended delegations are cancelled, then
// their agents (or the executing daemon) are told.
Result<void> cancelChildrenOfEndedDelegations(DaemonContext& context, std::int64_t nowMs,
                                              OrchestrationReconciliation& total) {
  DurableState& state = *context.state;
  for (const auto& [taskId, runId] : childrenOfEndedDelegations(state, total)) {
    const RunState s = state.runs[*findIndex<Run>(state, runId)].state;
    if (isTerminalRunState(s) || s == RunState::Cancelling) continue;
    auto cancelled = cascadeRunCancellation(state, taskId, nowMs);
    if (auto r = count(cancelled ? Result<bool>(true) : fail(cancelled.error()), total); !r) return r;
  }
  for (const auto& [taskId, runId] : childrenOfEndedDelegations(state, total)) {
    auto settled = settleSlot(context, runId, total);
    if (!settled) return fail(settled.error());
    if (!*settled) continue;
    const divida::Run run = state.runs[*findIndex<Run>(state, runId)];
    if (run.state != RunState::Cancelling) continue;
    bool told = false;
    for (const RuntimeSession& s : ofRun<RuntimeSession>(std::as_const(state), run.id, run.generation)) {
      told = told || s.cancellationRequested;
    }
    if (told) continue;
    Result<bool> handled = false;
    if (context.agentPool != nullptr) {
      handled = cancelRunExecution(*context.agentPool, state, context.scheduler, runId, nowMs);
    }
    Result<void> outcome = handled ? Result<void>{} : fail(handled.error());
    if (outcome && !*handled) outcome = markRuntimeSessionCancelling(state, run, nowMs);
    if (auto r = count(outcome ? Result<bool>(false) : fail(outcome.error()), total); !r) return r;
  }
  return {};
}

// Step 12: satisfied joins queue their parent's continuation.
Result<void> queueContinuations(DurableState& state, std::int64_t nowMs, OrchestrationReconciliation& total) {
  std::vector<std::string> waiting;
  for (const DelegationJoin& j : state.delegationJoins) {
    if (awaitsContinuation(j)) waiting.push_back(j.id);
  }
  for (const std::string& id : waiting) {
    if (auto r = checkDurability(state); !r) return r;
    if (auto r = count(queueJoinContinuation(state, id, nowMs), total); !r) return r;
  }
  return {};
}

// Step 14, its first half: the run of a request for human input that was
// cancelled or expired has ended or stopped waiting, and its scheduler slot
// follows it (the run's place would otherwise stay held by a blocked slot).
Result<void> settleEndedHumanInput(DaemonContext& context, OrchestrationReconciliation& total) {
  for (const HumanInputRequest& request : context.state->humanInputRequests) {
    if (request.state != HumanInputState::Cancelled && request.state != HumanInputState::Expired) continue;
    if (auto settled = settleSlot(context, request.runId, total); !settled) return fail(settled.error());
  }
  return {};
}

// Steps 13 and 15: the scheduler hands over to queued continuations, and
// every parent of a join has its slot follow its run.
void followJoinsInScheduler(DaemonContext& context, OrchestrationReconciliation& total) {
  DurableState& state = *context.state;
  for (const DelegationJoin& j : state.delegationJoins) {
    if (j.continuationState != ContinuationState::Queued || !j.continuationRunId) continue;
    const divida::Run* parent = findRecord<Run>(std::as_const(state), j.parentRunId);
    if (parent == nullptr || parent->generation != j.parentRunGeneration || parent->state != RunState::Interrupted) {
      ++total.skipped;
      continue;
    }
    if (!scheduleRun(state, context.scheduler, std::string_view(j.parentRunId), *j.continuationRunId)) ++total.skipped;
  }
  std::unordered_set<std::string> seen;
  for (const DelegationJoin& j : state.delegationJoins) {
    if (!seen.insert(j.parentRunId + "#" + std::to_string(j.parentRunGeneration)).second) continue;
    (void)syncSchedulerSlot(state, context.scheduler, j.parentRunId);
  }
}

}  // namespace

Result<OrchestrationReconciliation> reconcileOrchestration(DaemonContext& context, std::int64_t nowMs) {
  DurableState& state = *context.state;
  OrchestrationReconciliation total;
  // 1-3: what is past its deadline.
  if (auto r = add(sweepDelegationDeadlines(state, nowMs), total); !r) return fail(r.error());
  auto proposals = changeState(state, [&](StateChange&) { return sweepWorkflowProposalExpiry(state, nowMs); });
  if (proposals) {
    total.changes += *proposals;
  } else if (endsPass(proposals.error())) {
    return fail(proposals.error());
  } else {
    ++total.skipped;
  }
  // Requests for human input past their deadline end their runs.
  auto expired = sweepHumanInputExpiry(state, nowMs);
  if (!expired) return fail(expired.error());
  total.changes += *expired;
  if (auto r = checkDurability(state); !r) return fail(r.error());
  // 5-9: cancellations carried down, then delegations and workflow steps
  // follow what carries them out.
  if (auto r = cancelMembersOfCancelledJoins(state, nowMs, total); !r) return fail(r.error());
  if (auto r = cancelChildrenOfEndedDelegations(context, nowMs, total); !r) return fail(r.error());
  if (auto r = add(reconcileDelegationStates(state, nowMs), total); !r) return fail(r.error());
  auto steps = reconcileWorkflowSteps(state, nowMs);
  if (!steps) return fail(steps.error());
  total.changes += steps->changes;
  total.skipped += steps->skipped;
  if (auto r = checkDurability(state); !r) return fail(r.error());
  // 11: routine firings follow their workflow runs.
  auto firings = changeState(state, [&](StateChange&) { return settleRoutineFirings(state, nowMs); });
  if (!firings) return fail(firings.error());
  total.changes += firings->changes;
  total.skipped += firings->skipped;
  // 12-15: continuations queued and scheduled.
  if (auto r = queueContinuations(state, nowMs, total); !r) return fail(r.error());
  followJoinsInScheduler(context, total);
  // The runs of unanswered requests give up their places; the continuations
  // of answered ones take over theirs (nothing changes once they have).
  if (auto r = settleEndedHumanInput(context, total); !r) return fail(r.error());
  if (auto handed = continueAnsweredHumanInput(state, context.scheduler); !handed) return fail(handed.error());
  return total;
}

Result<void> reconcileAtStartup(DurableState& state, std::int64_t nowMs) {
  if (auto swept = sweepDelegationDeadlines(state, nowMs); !swept) return fail(swept.error());
  if (auto swept = sweepWorkflowProposalExpiry(state, nowMs); !swept) return fail(swept.error());
  if (auto swept = sweepHumanInputExpiry(state, nowMs); !swept) return fail(swept.error());
  if (auto r = reconcileRestart(state, nowMs); !r) return r;
  if (auto derived = reconcileDelegationStates(state, nowMs); !derived) return fail(derived.error());
  return {};
}

}  // namespace orvex::divida
