// Test support: the valid orchestration state (state/testing) turned into a
// parent run that waits on a pending delegation join, each member with one
// working child task and run (bound under its own credential binding), so
// that a test can end children, move delegations or cancel the parent and
// check that what was committed loads again.
//
// Test-only; stateless functions, safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida::testing {

struct WaitingParentShape {
  std::size_t members = 1;
  JoinPolicy policy = JoinPolicy::All;
  std::uint32_t quorum = 0;
  // Per member, or Cancel for members beyond the list.
  std::vector<CancellationPolicy> cancellation;
};

// Ids of the shaped state's records.
inline std::string waitingParentRunId() { return orchestrationId("0a0a0000", 1); }
inline std::string waitingParentTaskId() { return orchestrationId("7a500000", 1); }
inline std::string memberDelegationId(std::size_t k) {
  return k == 0 ? orchestrationId("de1e0000", 1) : orchestrationId("de1e0000", 10 + k);
}
inline std::string memberChildTaskId(std::size_t k) {
  return k == 0 ? orchestrationId("7a500000", 2) : orchestrationId("7a500000", 10 + k);
}
inline std::string memberChildRunId(std::size_t k) {
  return k == 0 ? orchestrationId("0c0c0000", 1) : orchestrationId("0c0c0000", 10 + k);
}
inline std::string waitingJoinId() { return orchestrationId("1011e000", 1); }

inline StateDocument waitingParentState(const WaitingParentShape& shape) {
  using namespace detail;
  const Ids ids{};
  StateDocument d = validOrchestrationState();
  const auto runOf = [&](const std::string& id) -> Run& {
    return *std::find_if(d.runs.begin(), d.runs.end(), [&](const Run& r) { return r.id == id; });
  };
  const auto taskOf = [&](const std::string& id) -> Task& {
    return *std::find_if(d.tasks.begin(), d.tasks.end(), [&](const Task& t) { return t.id == id; });
  };
  // No continuation yet: the parent waits.
  const std::string continuationId = d.delegationJoins[0].continuationRunId.value();
  d.runs.erase(std::find_if(d.runs.begin(), d.runs.end(), [&](const Run& r) { return r.id == continuationId; }));
  Run& parent = runOf(waitingParentRunId());
  parent.state = RunState::WaitingOnDelegation;
  parent.startedAtMs = kT0 + 1000;
  Task& parentTask = taskOf(waitingParentTaskId());
  parentTask.latestRunId = parent.id;
  parentTask.state = TaskState::Waiting;

  // The first member, still running its child.
  Delegation first = d.delegations[0];
  first.state = DelegationState::Running;
  first.completedAtMs.reset();
  first.joinPolicy = shape.policy;
  first.quorumRequired = shape.quorum;
  Run& child = runOf(memberChildRunId(0));
  child.state = RunState::Working;
  child.startedAtMs = kT0 + 1000;
  child.finishedAtMs.reset();
  Task& childTask = taskOf(memberChildTaskId(0));
  childTask.state = TaskState::Active;
  const Run childTemplate = child;
  const Task childTaskTemplate = childTask;
  d.delegations.clear();
  for (std::size_t k = 0; k < shape.members; ++k) {
    Delegation g = first;
    g.cancellationPolicy = k < shape.cancellation.size() ? shape.cancellation[k] : CancellationPolicy::Cancel;
    if (k > 0) {
      g.id = memberDelegationId(k);
      g.destinationThreadId = orchestrationId("7ead0000", 10 + k);
      g.childTaskIds = {memberChildTaskId(k)};
      g.childRunIds = {memberChildRunId(k)};
      Task t = childTaskTemplate;
      t.id = memberChildTaskId(k);
      t.latestRunId = memberChildRunId(k);
      Run r = childTemplate;
      r.id = memberChildRunId(k);
      r.taskId = t.id;
      r.credentialBindingId = orchestrationId("b1d00000", 10 + k);
      BindingDimensions dims =
          dimensions(r, destinationProfile(), ids.agentDestination, 5, ids.destinationRoom, g.destinationThreadId);
      dims.delegationId = g.id;
      d.credentialBindings.push_back(binding(d.nextCredentialBindingSequence++, *r.credentialBindingId, dims));
      d.credentialBindingIdempotency.push_back({"bind-member-" + std::to_string(k), d.credentialBindings.back().id,
                                                *credentialBindingReportDigest(d.credentialBindings.back())});
      d.tasks.push_back(t);
      d.runs.push_back(r);
    }
    d.delegations.push_back(g);
  }

  DelegationJoin& j = d.delegationJoins[0];
  j.delegationIds.clear();
  for (const Delegation& g : d.delegations) j.delegationIds.push_back(g.id);
  j.policy = shape.policy;
  j.quorumRequired = shape.quorum;
  j.terminalDelegationIds.clear();
  j.successfulDelegationIds.clear();
  j.outcome = JoinOutcome::Pending;
  j.continuationState = ContinuationState::NotRequired;
  j.continuationRunId.reset();
  j.resultSummary.reset();
  j.completedAtMs.reset();
  return d;
}

// The same state before the parent awaited: the parent working, its
// delegations offered without children (whose child runs already exist),
// no join and no receipt of one.
inline StateDocument awaitingParentState(const WaitingParentShape& shape) {
  StateDocument d = waitingParentState(shape);
  const std::string joinId = d.delegationJoins[0].id;
  d.delegationJoins.clear();
  std::erase_if(d.orchestrationReceipts, [&](const OrchestrationReceipt& r) { return r.entityId == joinId; });
  for (Run& r : d.runs) {
    if (r.id == waitingParentRunId()) r.state = RunState::Working;
  }
  for (Task& t : d.tasks) {
    if (t.id == waitingParentTaskId()) t.state = TaskState::Active;
  }
  for (Delegation& g : d.delegations) {
    g.state = DelegationState::Offered;
    g.childTaskIds.clear();
    g.childRunIds.clear();
  }
  return d;
}

}  // namespace orvex::divida::testing
