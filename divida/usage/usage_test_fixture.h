// Test support: a committed store holding one task with its working run,
// the run's credential binding (recorded through credential_binding.apply's
// operation, linked to runtime session `sessionId`), and helpers that
// reload the store as start-up would.
//
// Test-only; one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "divida/core/recovery.h"
#include "divida/core/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/usage/credential_binding_methods.h"

namespace orvex::divida::testing {

// Distinct canonical ids; `n` below 10^12.
inline std::string ledgerId(std::size_t n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

class UsageLedgerFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kSetUpMs = 1'000;
  const std::string taskId = ledgerId(1);
  const std::string runId = ledgerId(2);
  const std::string sessionId = ledgerId(3);
  const std::string processId = ledgerId(4);
  const std::string bindingId = ledgerId(5);

  UsageLedgerFixture() {
    addWorkingRun(taskId, runId, ledgerId(900));
    EXPECT_TRUE(commitState(state()));
    auto applied = applyCredentialBinding(state(), "binding-key", binding(bindingId, runId, taskId), kSetUpMs);
    EXPECT_TRUE(applied) << errorName(applied.error());
  }

  DurableState& state() { return *store.state; }

  void addWorkingRun(const std::string& task, const std::string& run, const std::string& workspace) {
    auto& s = state();
    Task t;
    t.id = task;
    t.workspaceId = workspace;
    t.state = taskStateForRun(RunState::Working);
    t.latestRunId = run;
    t.createdAtMs = 100;
    t.admittedAtMs = 100;
    s.tasks.push_back(t);
    ASSERT_TRUE(s.taskIndex.insert(std::span<const Task>(s.tasks), s.tasks.back().id, s.tasks.size() - 1));
    divida::Run r;
    r.id = run;
    r.taskId = task;
    r.workspaceId = workspace;
    r.attempt = 1;
    r.generation = 1;
    r.state = RunState::Working;
    r.environmentId = ledgerId(901);
    r.environmentGeneration = 1;
    r.createdAtMs = 100;
    r.lastActivityAtMs = 100;
    r.startedAtMs = 100;
    ASSERT_TRUE(appendRun(s, r));
  }

  // A valid binding for `run` of `task` as the state holds it, linked to
  // the fixture's runtime session.
  CredentialBinding binding(const std::string& id, const std::string& run, const std::string& task) {
    CredentialBinding b;
    b.id = id;
    BindingDimensions& d = b.dimensions;
    d.credentialProfileId = ledgerId(500);
    d.credentialProfileRevision = 1;
    d.accountAlias = "team";
    d.agentDefinitionId = ledgerId(600);
    d.agentDefinitionRevision = 1;
    d.roomId = ledgerId(700);
    d.threadId = ledgerId(701);
    d.taskId = task;
    d.runId = run;
    d.workspaceId = state().runs[*findRunIndex(state(), run)].workspaceId;
    d.executionHostId = kTestInstallationId;
    d.runtimeSessionLinkId = sessionId;
    d.providerKind = ProviderKind::Anthropic;
    b.selectionSource = SelectionSource::AgentDefault;
    b.budgetDecision.observedAtMs = 100;
    b.budgetDecision.evaluatedAtMs = 200;
    b.decisionReasonCode = "budget.ok";
    b.resolvedAtMs = 300;
    return b;
  }

  // Starts over from the store's files, through every load check.
  Result<RecoveryOutcome> reload() {
    store.reopen();
    return recoverStore(state());
  }

  StoreFixture store;
};

}  // namespace orvex::divida::testing
