// Test support: the workflow records tests build on, a step with the fields
// every kind needs, a definition of given steps, an enabled manual
// attachment revision and a delegation bound to a workflow step, so a test
// states only what it varies.
//
// Test-only; stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "divida/records/delegation/delegation_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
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

// Delegation idOf(700 + n) of parent run idOf(600), carrying child task
// idOf(500 + n), in `state`, bound to `stepId` of `workflowRunId` (the
// step left out when absent). Only what step reconciliation reads is set.
inline Delegation stepDelegation(std::size_t n, const std::string& workflowRunId, std::optional<std::string> stepId,
                                 DelegationState state) {
  Delegation g;
  g.id = idOf(700 + n);
  g.parentRunId = idOf(600);
  g.parentRunGeneration = 1;
  g.childTaskIds = {idOf(500 + n)};
  g.workflowRunId = workflowRunId;
  g.workflowStepId = std::move(stepId);
  g.state = state;
  return g;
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

}  // namespace orvex::divida::testing
