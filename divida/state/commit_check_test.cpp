// The commit check of the test builds: a document the loader would refuse
// is named by the stage and the check that refuse it, and a commit of such
// a state ends the process before anything of it is written.
#include "divida/state/commit_check.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "divida/state/loader.h"
#include "divida/state/store.h"
#include "divida/state/testing/orchestration_state.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

const std::string kCheckedInstallation(testing::kOrchestrationInstallationId);

TEST(CommitCheck, NamesTheStageAndTheCheckThatRefuse) {
  const StateDocument valid = testing::validOrchestrationState();
  EXPECT_EQ(describeLoadRefusal(testing::documentText(valid), kCheckedInstallation), std::nullopt);

  struct RefusalCase {
    const char* what;
    std::function<void(StateDocument&)> change;
    std::string named;
  };
  const std::vector<RefusalCase> cases = {
      {"a delegation of another generation of its parent",
       [](StateDocument& d) { d.delegations[0].parentRunGeneration += 1; },
       "CorruptStore in the integrity pass: checkDelegation at integrity_pass_delegations.cpp:"},
      {"a binding without its idempotency entry", [](StateDocument& d) { d.credentialBindingIdempotency.pop_back(); },
       "CorruptStore in the consistency checks: checkCounters at consistency_ledgers.cpp:"},
      {"a gap in the event log",
       [](StateDocument& d) {
         d.streamEpoch = "00000000-0000-4000-8000-000000000001";
         d.nextEventSequence = 2;
       },
       "CorruptStore in the event log"},
      {"another installation", [](StateDocument& d) { d.installationId = testing::idOf(1); },
       "InstallationMismatch in the schema and installation"},
  };
  for (const RefusalCase& c : cases) {
    StateDocument d = valid;
    c.change(d);
    const auto named = describeLoadRefusal(testing::documentText(d), kCheckedInstallation);
    ASSERT_TRUE(named) << c.what;
    EXPECT_EQ(named->substr(0, c.named.size()), c.named) << c.what << ": " << *named;
  }
  const auto unreadable = describeLoadRefusal("{\"schema_major\":", kCheckedInstallation);
  ASSERT_TRUE(unreadable);
  EXPECT_NE(unreadable->find("in reading the document"), std::string::npos) << *unreadable;
}

// A state loaded from the valid document, then given a delegation that the
// integrity pass refuses.
struct RefusedState {
  testing::StoreFixture f;
  RefusedState() {
    f.state->installationId = kCheckedInstallation;
    EXPECT_TRUE(decodeState(*f.state, testing::documentText(testing::validOrchestrationState())));
    f.state->delegations[0].parentRunGeneration += 1;
  }
};

TEST(CommitCheckDeathTest, ARefusedCommitEndsTheProcessNamingTheCheck) {
  RefusedState refused;
  // The dying child keeps the refused document in the temporary folder:
  // this test's own.
  const testing::TempDir kept;
  ::setenv("TMPDIR", kept.path().c_str(), 1);
  EXPECT_DEATH(checkCommitLoads(*refused.f.state, refused.f.state->snapshotVersion + 1),
               "commit check: the loader would refuse commit 2: CorruptStore in the integrity pass: checkDelegation");
  {
    // Suspended, the same commit goes through unread.
    const CommitCheckSuspension suspended;
    checkCommitLoads(*refused.f.state, refused.f.state->snapshotVersion + 1);
  }
#ifdef ORVEX_COMMIT_CHECK
  // In the test builds every commit runs it, before its line is written.
  EXPECT_DEATH((void)commitState(*refused.f.state), "commit check: the loader would refuse");
  EXPECT_EQ(refused.f.journal(), "");
#endif
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace orvex::divida
