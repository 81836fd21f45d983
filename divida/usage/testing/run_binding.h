// Test support: a valid credential binding of one run, as a test hands it
// to credential_binding.apply (or its operation) or stores it directly,
// and the way to store it directly so that the state still loads.
// Profile, agent, room and thread are the same fixed canonical ids in
// every test; the budget decision allows the run on fresh ledger evidence.
//
// Test-only; stateless, safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "divida/records/usage/credential_binding_records.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/state/durable_state.h"
#include "divida/state/state_lookups.h"
#include "divida/state/testing/store_fixture.h"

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

// Stores `binding` as credential_binding.apply leaves a binding: one of a
// new id goes next in the ledger, with the replay entry of the report that
// made it; one of a stored id takes that binding's place in the ledger,
// its replay entry following the new report. The run it names is left to
// the caller.
inline void storeCredentialBinding(DurableState& state, CredentialBinding binding) {
  auto digest = credentialBindingReportDigest(binding);
  ASSERT_TRUE(digest);
  if (const auto at = findIndex<CredentialBinding>(state, binding.id)) {
    binding.ledgerSequence = state.credentialBindings[*at].ledgerSequence;
    for (CredentialBindingReport& report : state.credentialBindingIdempotency) {
      if (report.bindingId == binding.id) report.reportDigest = *digest;
    }
    state.credentialBindings[*at] = std::move(binding);
    return;
  }
  binding.ledgerSequence = state.nextCredentialBindingSequence++;
  state.credentialBindingIdempotency.push_back({"binding-" + binding.id, binding.id, std::move(*digest)});
  state.credentialBindings.push_back(std::move(binding));
}

}  // namespace orvex::divida::testing
