// Test support: the workflow records tests build on, a step with the fields
// every kind needs, a definition of given steps, an enabled manual
// attachment revision, and delegations bound to workflow steps stored with
// every record the loader ties them to, so a test states only what it
// varies.
//
// Test-only; the functions that take a state change only that state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "divida/records/delegation/delegation_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"
#include "divida/state/testing/orchestration_state.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida::testing {

// A run_agent step titled "do <id>", one attempt.
inline WorkflowStep workflowStep(std::string id, std::vector<std::string> dependsOn = {}) {
  WorkflowStep s;
  s.id = std::move(id);
  s.kind = StepKind::RunAgent;
  s.dependsOn = std::move(dependsOn);
  s.title = "do " + s.id;
  s.maximumAttempts = 1;
  return s;
}

// Definition idOf(300) revision 1 named "build" with `steps`.
inline WorkflowDefinition workflowDefinition(std::vector<WorkflowStep> steps, std::uint32_t maximumConcurrentRuns = 1) {
  WorkflowDefinition d;
  d.id = idOf(300);
  d.revision = 1;
  d.name = "build";
  d.steps = std::move(steps);
  d.maximumConcurrentRuns = maximumConcurrentRuns;
  d.timeoutSeconds = 60;
  d.updatedAtMs = 1000;
  return d;
}

// Attachment idOf(n) at `revision`: definition idOf(300) revision 1 offered
// to agent definition idOf(400) revision 1, manual starts, enabled, one
// invocation at a time.
inline WorkflowAttachment workflowAttachment(std::uint64_t revision = 1, std::size_t n = 1) {
  WorkflowAttachment a;
  a.id = idOf(n);
  a.revision = revision;
  a.agentDefinitionId = idOf(400);
  a.agentDefinitionRevision = 1;
  a.workflowDefinitionId = idOf(300);
  a.workflowDefinitionRevision = 1;
  a.displayName = "Build";
  a.intentDescription = "builds things";
  a.triggerKinds = {WorkflowTriggerKind::Manual};
  a.invocationAuthority = InvocationAuthority::AgentMayInvoke;
  a.inputSchemaJson = "{}";
  a.inputSchemaDigest = std::string(64, 'a');
  a.maximumConcurrentInvocations = 1;
  a.timeoutSeconds = 60;
  a.enabled = true;
  a.createdAtMs = 5;
  return a;
}

// A delegate_to_agent step "do <id>" whose work goes to the destination
// agent and room of the orchestration state (orchestration_state.h),
// joined "all".
inline WorkflowStep delegationStep(std::string id, std::vector<std::string> dependsOn = {}) {
  const detail::Ids ids;
  WorkflowStep s = workflowStep(std::move(id), std::move(dependsOn));
  s.kind = StepKind::DelegateToAgent;
  s.destinationAgentId = ids.agentDestination;
  s.destinationRoomId = ids.destinationRoom;
  s.joinPolicy = JoinPolicy::All;
  return s;
}

// The orchestration state's workflow attachment revision, offering
// definition idOf(300) revision 1 instead (its steps made by
// delegationStep): the parent agent may start its runs and delegate their
// steps (addStepDelegation); manual starts and routines,
// `maximumConcurrentInvocations` runs at once.
inline WorkflowAttachment stepDelegationAttachment(std::uint32_t maximumConcurrentInvocations = 4) {
  WorkflowAttachment a = detail::attachment(detail::Ids{});
  a.workflowDefinitionId = idOf(300);
  a.workflowDefinitionRevision = 1;
  a.maximumConcurrentInvocations = maximumConcurrentInvocations;
  return a;
}

namespace detail {

// The state of the run a child task of a delegation in `state` has: a
// delegation ends when its child's run does.
inline RunState childRunStateOf(DelegationState state) {
  switch (state) {
    case DelegationState::Completed:
      return RunState::Succeeded;
    case DelegationState::Failed:
    case DelegationState::Expired:
      return RunState::Failed;
    case DelegationState::Cancelled:
      return RunState::Cancelled;
    default:
      return RunState::Queued;
  }
}

inline TaskState taskStateOf(RunState state) {
  switch (state) {
    case RunState::Succeeded:
      return TaskState::Succeeded;
    case RunState::Failed:
      return TaskState::Failed;
    case RunState::Cancelled:
      return TaskState::Cancelled;
    default:
      return TaskState::Active;
  }
}

// Appends a binding to the ledger with its replay entry, as
// credential_binding.apply would.
inline void storeBinding(DurableState& state, const std::string& id, BindingDimensions dims) {
  const CredentialBinding b = binding(state.credentialBindings.size() + 1, id, std::move(dims));
  state.credentialBindingIdempotency.push_back({"bind-" + id, b.id, *credentialBindingReportDigest(b)});
  state.credentialBindings.push_back(b);
  state.nextCredentialBindingSequence = state.credentialBindings.size() + 1;
}

// Appends `t` and its run `r`, each found through its id index.
inline void storeTaskAndRun(DurableState& state, Task t, Run r) {
  state.tasks.push_back(std::move(t));
  state.runs.push_back(std::move(r));
  if (!state.taskIndex.insert(std::span<const Task>(state.tasks), state.tasks.back().id, state.tasks.size() - 1) ||
      !state.runIndex.insert(std::span<const Run>(state.runs), state.runs.back().id, state.runs.size() - 1)) {
    throw std::runtime_error("the id indexes are full");
  }
}

inline const WorkflowRun& storedWorkflowRun(const DurableState& state, const std::string& id) {
  for (const WorkflowRun& w : state.workflowRuns) {
    if (w.id == id) return w;
  }
  throw std::runtime_error("no workflow run " + id);
}

}  // namespace detail

// The run that works for workflow run `workflowRunId` and delegates its
// steps: a run of the orchestration state's parent agent under its
// authority (readable artifacts left out), working, submitted with the
// workflow run's id. Stored at the first call for the workflow run, with
// its task and credential binding, the k-th such run taking task
// orchestrationId("7a500000", 100 + k), run orchestrationId("0a0a0000",
// 100 + k) and binding orchestrationId("b1d00000", 100 + k). The workflow
// run must be stored, started through stepDelegationAttachment.
inline Run stepParentRun(DurableState& state, const std::string& workflowRunId) {
  using namespace detail;
  std::size_t k = 0;
  for (const Run& r : state.runs) {
    if (!r.workflowRunId || !r.orchestrationAuthority) continue;
    if (*r.workflowRunId == workflowRunId) return r;
    ++k;
  }
  const Ids ids;
  const WorkflowRun& w = storedWorkflowRun(state, workflowRunId);
  const std::string taskId = orchestrationId("7a500000", 100 + k);
  Run parent = run(ids, orchestrationId("0a0a0000", 100 + k), taskId, RunState::Working);
  parent.startedAtMs = parent.createdAtMs;
  parent.orchestrationAuthority = authority(ids);
  parent.orchestrationAuthority->readableArtifactIds.clear();
  parent.credentialBindingId = orchestrationId("b1d00000", 100 + k);
  parent.workflowRunId = w.id;
  BindingDimensions dims = parentDimensions(ids, parent);
  dims.workflowDefinitionId = w.definitionId;
  dims.workflowDefinitionRevision = w.definitionRevision;
  dims.workflowRunId = w.id;
  storeBinding(state, *parent.credentialBindingId, std::move(dims));
  storeTaskAndRun(state, task(taskId, parent.id, TaskState::Active), parent);
  return parent;
}

// Stores delegation idOf(700 + n) of the parent run of `workflowRunId`
// (stepParentRun), in `s`, bound to its step `stepId`, or to no workflow
// step when absent (a delegation of a workflow run always names its step,
// so such a one names no workflow run either), and its child: task
// idOf(500 + n) and run orchestrationId("0c0c0000", 100 + n), queued while
// the delegation is open and ended as it ended, with the run's credential
// binding. Each delegation has its own destination thread.
inline Delegation addStepDelegation(DurableState& state, std::size_t n, const std::string& workflowRunId,
                                    std::optional<std::string> stepId, DelegationState s) {
  using namespace detail;
  const Ids ids;
  const Run parent = stepParentRun(state, workflowRunId);
  const CredentialBinding* parentBinding = nullptr;
  for (const CredentialBinding& b : state.credentialBindings) {
    if (b.id == *parent.credentialBindingId) parentBinding = &b;
  }
  const std::string childTaskId = idOf(500 + n);
  const std::string destinationThread = orchestrationId("7ead0000", 100 + n);
  Delegation g = delegation(ids, parent, *parentBinding, idOf(700 + n), destinationThread, childTaskId,
                            orchestrationId("0c0c0000", 100 + n));
  g.state = s;
  if (stepId) {
    g.workflowRunId = workflowRunId;
    g.workflowStepId = std::move(stepId);
  }
  const RunState childState = childRunStateOf(s);
  if (isTerminalRunState(childState)) g.completedAtMs = g.createdAtMs + 1000;

  Run child = run(ids, g.childRunIds[0], childTaskId, childState);
  child.parentRunId = parent.id;
  child.credentialBindingId = orchestrationId("b1d00000", 200 + n);
  if (isTerminalRunState(childState)) child.finishedAtMs = child.lastActivityAtMs;
  storeBinding(state, *child.credentialBindingId, childDimensions(ids, child, g.id, destinationThread));
  storeTaskAndRun(state, task(childTaskId, child.id, taskStateOf(childState)), child);
  state.delegations.push_back(g);
  return g;
}

// Moves delegation idOf(700 + n) to `s`, its child's run and task with it,
// as the delegation pass would once the child's run moved.
inline void settleStepDelegation(DurableState& state, std::size_t n, DelegationState s) {
  const RunState childState = detail::childRunStateOf(s);
  for (Delegation& g : state.delegations) {
    if (g.id != idOf(700 + n)) continue;
    g.state = s;
    g.completedAtMs = isTerminalRunState(childState) ? std::optional(g.createdAtMs + 1000) : std::nullopt;
  }
  for (Task& t : state.tasks) {
    if (t.id == idOf(500 + n)) t.state = detail::taskStateOf(childState);
  }
  for (Run& r : state.runs) {
    if (r.taskId != idOf(500 + n)) continue;
    r.state = childState;
    r.finishedAtMs = isTerminalRunState(childState) ? std::optional(r.lastActivityAtMs) : std::nullopt;
  }
}

}  // namespace orvex::divida::testing
