// StateSections: every record list of the whole-state document, in document
// order. The in-memory state and a document being loaded both hold them, so
// a loaded document is installed by moving its sections over whole.
#pragma once

#include <vector>

#include "divida/records/delegation/records.h"
#include "divida/records/orchestration/records.h"
#include "divida/records/remote/records.h"
#include "divida/records/event_records.h"
#include "divida/records/runs/records.h"
#include "divida/records/runtime/records.h"
#include "divida/records/usage/records.h"

namespace orvex::divida {

struct StateSections {
  std::vector<Task> tasks;
  std::vector<Run> runs;
  std::vector<Event> events;
  std::vector<Approval> approvals;
  std::vector<Artifact> artifacts;
  std::vector<Trigger> triggers;
  std::vector<Handoff> handoffs;
  std::vector<Crew> crews;
  std::vector<WorkflowDefinition> workflowDefinitions;
  std::vector<WorkflowRun> workflowRuns;
  std::vector<WorkflowAttachment> workflowAttachments;
  std::vector<WorkflowStepRun> workflowStepRuns;
  std::vector<RoutineAttachment> routineAttachments;
  std::vector<RoutineState> routineStates;
  std::vector<RoutineFiring> routineFirings;
  std::vector<Delegation> delegations;
  std::vector<DelegationJoin> delegationJoins;
  std::vector<HumanInputRequest> humanInputRequests;
  std::vector<RuntimeSession> runtimeSessions;
  std::vector<RuntimeMessage> runtimeMessages;
  std::vector<RuntimeMessageMutation> runtimeMessageMutations;
  ExecutionDiagnosticsPage executionDiagnostics;
  std::vector<TaskAdmission> idempotency;
  std::vector<OrchestrationReceipt> orchestrationReceipts;
  std::vector<CredentialBinding> credentialBindings;
  std::vector<UsageRecord> usageRecords;
  std::vector<CredentialBindingReport> credentialBindingIdempotency;
  std::vector<UsageReport> usageIdempotency;
};

}  // namespace orvex::divida
