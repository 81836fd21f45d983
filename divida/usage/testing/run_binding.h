// Test support: a valid credential binding of one run, as a test hands it
// to credential_binding.apply (or its operation) or stores it directly.
// Profile, agent, room and thread are the same fixed canonical ids in
// every test; the budget decision allows the run on fresh ledger evidence.
//
// Test-only; stateless, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "divida/state/testing/store_fixture.h"
#include "divida/records/usage/credential_binding_records.h"

namespace orvex::divida::testing {

struct BoundRun {
  std::string bindingId;
  std::string taskId;
  std::string runId;
  std::string workspaceId;
  // The runtime session the binding is linked to, if any.
  std::optional<std::string> runtimeSessionLinkId;
};

inline CredentialBinding runCredentialBinding(const BoundRun& run) {
  CredentialBinding b;
  b.id = run.bindingId;
  BindingDimensions& d = b.dimensions;
  d.credentialProfileId = canonicalId(500);
  d.credentialProfileRevision = 1;
  d.accountAlias = "team";
  d.agentDefinitionId = canonicalId(600);
  d.agentDefinitionRevision = 2;
  d.roomId = canonicalId(700);
  d.threadId = canonicalId(701);
  d.taskId = run.taskId;
  d.runId = run.runId;
  d.workspaceId = run.workspaceId;
  d.executionHostId = kTestInstallationId;
  d.runtimeSessionLinkId = run.runtimeSessionLinkId;
  d.providerKind = ProviderKind::Anthropic;
  b.selectionSource = SelectionSource::AgentDefault;
  b.budgetDecision.state = BudgetState::Allowed;
  b.budgetDecision.evidenceKind = BudgetEvidence::UsageLedger;
  b.budgetDecision.freshness = BudgetFreshness::Fresh;
  b.budgetDecision.observedAtMs = 100;
  b.budgetDecision.evaluatedAtMs = 200;
  b.decisionReasonCode = "budget.ok";
  b.resolvedAtMs = 300;
  return b;
}

}  // namespace orvex::divida::testing
