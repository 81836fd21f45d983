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

#include "divida/state/recovery.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/usage/testing/run_binding.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida::testing {

class UsageLedgerFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kSetUpMs = 1'000;
  const std::string taskId = canonicalId(1);
  const std::string runId = canonicalId(2);
  const std::string sessionId = canonicalId(3);
  const std::string processId = canonicalId(4);
  const std::string bindingId = canonicalId(5);

  UsageLedgerFixture() {
    addWorkingRun(taskId, runId, canonicalId(900));
    EXPECT_TRUE(commitState(state()));
    auto applied = applyCredentialBinding(state(), "binding-key", binding(bindingId, runId, taskId), kSetUpMs);
    EXPECT_TRUE(applied) << errorName(applied.error());
  }

  DurableState& state() { return *store.state; }

  void addWorkingRun(const std::string& task, const std::string& run, const std::string& workspace) {
    seedTaskAndRun(state(), {task, run, workspace, canonicalId(901), RunState::Working, 100});
  }

  // A valid binding for `run` of `task` as the state holds it, linked to
  // the fixture's runtime session.
  CredentialBinding binding(const std::string& id, const std::string& run, const std::string& task) {
    const std::string& workspaceId = state().runs[*findIndex<divida::Run>(state(), run)].workspaceId;
    return runCredentialBinding({id, task, run, workspaceId, sessionId});
  }

  // Starts over from the store's files, through every load check.
  Result<RecoveryOutcome> reload() {
    store.reopen();
    return recoverStore(state());
  }

  StoreFixture store;
};

}  // namespace orvex::divida::testing
