// StateDocument: everything one whole-state document holds, as the loader
// reads it, before any of it is installed into the state. The checks that
// decide whether a document may be loaded look at this, never at a
// half-installed state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "divida/delegation/records.h"
#include "divida/orchestration/records.h"
#include "divida/remote/records.h"
#include "divida/runs/event_records.h"
#include "divida/runs/records.h"
#include "divida/runtime/records.h"
#include "divida/usage/records.h"

namespace orvex::divida {

struct StateDocument {
  std::uint32_t schemaMajor = 0;
  std::string installationId;
  std::uint64_t snapshotVersion = 0;
  std::uint64_t nextEventSequence = 0;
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
  // Absent from the document: the empty page of schema version 0.
  ExecutionDiagnosticsPage executionDiagnostics{0, 1, 0, 0, {}};
  std::vector<TaskAdmission> idempotency;
  std::vector<OrchestrationReceipt> orchestrationReceipts;
  std::uint64_t nextCredentialBindingSequence = 1;
  std::uint64_t nextUsageSequence = 1;
  std::vector<CredentialBinding> credentialBindings;
  std::vector<UsageRecord> usageRecords;
  std::vector<CredentialBindingReport> credentialBindingIdempotency;
  std::vector<UsageReport> usageIdempotency;
  std::uint32_t eventSchemaVersion = 0;
  std::string streamEpoch;
};

}  // namespace orvex::divida
