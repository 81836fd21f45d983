// Test helpers: one small record of each validated type that passes its
// validator, so that a test can break exactly one field and see which rule
// answers; and a table runner for such one-field cases.
//
// Test-only; stateless, so safe from any thread gtest runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/delegation/human_input_records.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/approval_records.h"
#include "divida/records/runs/orchestration_authority.h"
#include "divida/records/runs/records.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/records/usage/diagnostic_records.h"
#include "divida/records/usage/usage_records.h"

namespace orvex::divida::testing {

// Distinct canonical ids; the last digits tell them apart in failures.
inline std::string id(int n) {
  std::string text = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return text;
}

// Canonical in every way except an upper-case letter.
inline const std::string kUpperCaseId = "0000000A-0000-4000-8000-000000000000";
// One character short.
inline const std::string kShortId = "00000000-0000-4000-8000-00000000000";

inline std::string digest(char c = 'a') { return std::string(64, c); }

// The result of a check as a word for tables: "ok" or the error's name.
inline std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// One case of a rule-order table: how to break a valid record, and the
// verdict expected of the validator afterwards.
template <typename R>
struct Mutation {
  std::string_view what;
  void (*edit)(R&);
  std::string_view expected;
};

// Applies each case to a copy of `valid` and checks the verdict; `valid`
// itself must pass.
template <typename R, typename Check>
void expectVerdicts(const R& valid, const std::vector<Mutation<R>>& cases, Check check) {
  EXPECT_EQ(verdict(check(valid)), "ok") << "the valid record";
  for (const auto& c : cases) {
    R record = valid;
    c.edit(record);
    EXPECT_EQ(verdict(check(record)), c.expected) << c.what;
  }
}

inline CredentialProfileSnapshot validProfileSnapshot() {
  CredentialProfileSnapshot s;
  s.agentDefinitionRevision = 1;
  s.credentialProfileId = id(901);
  s.credentialProfileRevision = 3;
  s.accountAlias = "work";
  s.providerKind = ProviderKind::Anthropic;
  s.region = "eu-west-1";
  return s;
}

inline OrchestrationAuthority validAuthority() {
  OrchestrationAuthority a;
  a.agentDefinitionId = id(801);
  a.agentDefinitionRevision = 2;
  a.policyDigest = digest('b');
  a.permissions.delegateToAgent = true;
  a.workflowGrants = {WorkflowGrant{id(802), 1, InvocationAuthority::UserOnly}};
  a.delegationGrants = {DelegationGrant{id(803), id(804), validProfileSnapshot()}};
  a.readableArtifactIds = {id(805), id(806)};
  a.allowParentCredentialInheritance = true;
  a.maximumContextReferences = 2;
  return a;
}

// A decided approval of an ordinary action, consumed, without a runtime.
inline Approval validApproval() {
  Approval a;
  a.id = id(701);
  a.runId = id(702);
  a.actionKind = ApprovalActionKind::FileMutation;
  a.normalizedTarget = "/work/file.txt";
  a.payloadDigest = digest('c');
  a.decision = ApprovalDecision::Approved;
  a.actor = "user";
  a.requestedAtMs = 1000;
  a.resolvedAtMs = 2000;
  a.consumedAtMs = 3000;
  return a;
}

// A pending workflow proposal approval.
inline Approval validProposalApproval() {
  Approval a;
  a.id = id(711);
  a.runId = id(712);
  a.actionKind = ApprovalActionKind::WorkflowInvocation;
  a.normalizedTarget = "workflow:review";
  a.payloadDigest = digest('d');
  a.nonce = digest('e');
  a.runGeneration = 1;
  a.policyDigest = digest('f');
  a.scope = ApprovalScope::Action;
  a.requestedAtMs = 1000;
  a.expiresAtMs = 5000;
  a.workflowProposal = WorkflowInvocation{id(713), id(714), 1, digest('1'), "proposal-key"};
  return a;
}

// A pending approval that a runtime waits on.
inline Approval validRuntimeApproval() {
  Approval a;
  a.id = id(721);
  a.runId = id(722);
  a.actionKind = ApprovalActionKind::ProcessExecution;
  a.normalizedTarget = "make test";
  a.payloadDigest = digest('2');
  a.nonce = "nonce-1";
  a.runGeneration = 1;
  a.policyDigest = "policy";
  a.requestedAtMs = 1000;
  a.runtimeDelivery = RuntimeDelivery{id(723), id(724), digest('3'), RuntimeDeliveryState::AwaitingDecision, {}};
  return a;
}

inline RuntimeMessage validRuntimeMessage() {
  RuntimeMessage m;
  m.runtimeSessionId = id(601);
  m.runId = id(602);
  m.runGeneration = 1;
  m.runtimeMessageId = "msg-1";
  m.revisionOrOffset = 1;
  m.text = "Hello\n\tworld";
  m.createdAtMs = 10;
  m.updatedAtMs = 20;
  return m;
}

inline WorkflowStep taskStep(std::string stepId, std::vector<std::string> dependsOn = {}) {
  WorkflowStep s;
  s.id = std::move(stepId);
  s.kind = StepKind::Task;
  s.workspaceId = id(501);
  s.dependsOn = std::move(dependsOn);
  s.title = "Step " + s.id;
  s.request = "do it";
  s.maximumAttempts = 1;
  return s;
}

inline WorkflowDefinition validWorkflowDefinition() {
  WorkflowDefinition d;
  d.id = id(502);
  d.revision = 1;
  d.name = "review";
  d.steps = {taskStep("a"), taskStep("b", {"a"})};
  d.maximumConcurrentRuns = 1;
  d.timeoutSeconds = 60;
  return d;
}

inline DiagnosticCorrelation validCorrelation() {
  DiagnosticCorrelation c;
  c.runId = id(401);
  c.runGeneration = 1;
  c.runtimeSessionId = id(402);
  c.processInstanceId = id(403);
  c.coordinatorId = id(404);
  return c;
}

inline ExecutionDiagnostic validDiagnostic(std::uint64_t cursor) {
  ExecutionDiagnostic d;
  d.cursor = cursor;
  d.sourceId = id(405);
  d.firstSourceSequence = cursor;
  d.lastSourceSequence = cursor;
  d.kind = DiagnosticKind::PoolDecision;
  d.reason = DiagnosticReason::PoolReused;
  d.summary = "A compatible runtime pool entry was reused.";
  d.correlation = validCorrelation();
  d.diagnosticFields = {DiagnosticField{DiagnosticDecision::Reused}};
  d.firstObservedAtMs = 100;
  d.lastObservedAtMs = 100;
  d.occurrenceCount = 1;
  return d;
}

inline ExecutionDiagnosticsPage validDiagnosticsPage() {
  ExecutionDiagnosticsPage p;
  p.schemaVersion = 1;
  p.nextCursor = 4;
  p.records = {validDiagnostic(1), validDiagnostic(3)};
  return p;
}

// A pending request with two options.
inline HumanInputRequest validHumanInputRequest() {
  HumanInputRequest r;
  r.id = id(301);
  r.runId = id(302);
  r.runGeneration = 1;
  r.runtimeSessionId = id(303);
  r.processInstanceId = id(304);
  r.policyDigest = digest('4');
  r.schemaJson = "{\"type\":\"string\",\"enum\":[\"yes\",\"no\"]}";
  r.schemaDigest = digest('5');
  r.prompt = "Ship it?\n\tReally?";
  r.options = {"yes", "no"};
  r.payloadDigest = digest('6');
  r.requestedAtMs = 1000;
  r.expiresAtMs = 9000;
  return r;
}

inline HumanInputRequest answeredHumanInputRequest() {
  HumanInputRequest r = validHumanInputRequest();
  r.state = HumanInputState::Answered;
  r.selectedOption = "no";
  r.actor = "reviewer";
  r.resolvedAtMs = 2000;
  r.continuationRunId = id(305);
  return r;
}

inline BindingDimensions validDimensions() {
  BindingDimensions d;
  d.credentialProfileId = id(901);
  d.credentialProfileRevision = 3;
  d.accountAlias = "work";
  d.agentDefinitionId = id(202);
  d.agentDefinitionRevision = 1;
  d.roomId = id(203);
  d.threadId = id(204);
  d.taskId = id(205);
  d.runId = id(206);
  d.workspaceId = id(207);
  d.executionHostId = id(208);
  d.providerKind = ProviderKind::Anthropic;
  d.region = "eu-west-1";
  return d;
}

// A stored binding (ledger sequence 1) with a fresh, allowed decision.
inline CredentialBinding validStoredBinding() {
  CredentialBinding b;
  b.ledgerSequence = 1;
  b.id = id(211);
  b.dimensions = validDimensions();
  b.selectionSource = SelectionSource::AgentDefault;
  b.budgetDecision.state = BudgetState::Allowed;
  b.budgetDecision.evidenceKind = BudgetEvidence::UsageLedger;
  b.budgetDecision.freshness = BudgetFreshness::Fresh;
  b.budgetDecision.observedAtMs = 100;
  b.budgetDecision.validUntilMs = 500;
  b.budgetDecision.evaluatedAtMs = 200;
  b.budgetDecision.observedCostMicros = 10;
  b.budgetDecision.budgetLimitMicros = 1000;
  b.budgetDecision.currency = "USD";
  b.decisionReasonCode = "budget.ok";
  b.resolvedAtMs = 300;
  return b;
}

inline UsageFact validUsageFact() {
  UsageFact f;
  f.credentialBindingId = id(211);
  f.runId = id(206);
  f.source.sourceId = "provider-stream";
  f.source.eventId = "evt-1";
  f.source.updateMode = UsageUpdateMode::Incremental;
  f.measurementKind = MeasurementKind::ProviderReported;
  f.observedAtMs = 1234;
  f.observation.inputTokens = 100;
  f.observation.outputTokens = 20;
  return f;
}

// An incremental record: its delta equals what was observed.
inline UsageRecord validUsageRecord() {
  const UsageFact f = validUsageFact();
  UsageRecord r;
  r.id = id(221);
  r.ledgerSequence = 1;
  r.credentialBindingId = f.credentialBindingId;
  r.source = f.source;
  r.measurementKind = f.measurementKind;
  r.observedAtMs = f.observedAtMs;
  r.recordedAtMs = 2000;
  r.dimensions = validDimensions();
  r.observed = f.observation;
  r.delta = f.observation;
  return r;
}

}  // namespace orvex::divida::testing
