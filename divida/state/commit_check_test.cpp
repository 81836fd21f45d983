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

// A state loaded from the valid document and, when `refused`, then given a
// delegation that the integrity pass refuses.
struct CheckedState {
  testing::StoreFixture f;
  explicit CheckedState(bool refused) {
    f.state->installationId = kCheckedInstallation;
    EXPECT_TRUE(decodeState(*f.state, testing::documentText(testing::validOrchestrationState())));
    if (refused) f.state->delegations[0].parentRunGeneration += 1;
  }

  // Grows the document of the next commit to exactly `bytes` with the
  // summary of one event of the log: an event written before the envelope
  // existed loads whatever its summary.
  void growTo(std::size_t bytes) {
    DurableState& s = *f.state;
    if (!grown) {
      Event event;
      event.sequence = s.nextEventSequence++;
      event.snapshotVersion = s.snapshotVersion;
      event.runId = testing::canonicalId(1);
      event.summary = "k";
      event.sourceId = s.installationId;
      event.streamEpoch = s.streamEpoch;
      s.events.push_back(std::move(event));
      grown = true;
    }
    std::string document;
    writeStateDocument(s, s.snapshotVersion + 1, document);
    s.events.back().summary.resize(s.events.back().summary.size() + bytes - document.size(), 'k');
  }

  void checkAs(std::uint64_t version) { checkCommitLoads(*f.state, version); }

  bool grown = false;
};

TEST(CommitCheck, ReadsBackDocumentsOverTheBoundFirstAndThenWhenGrownByHalf) {
  constexpr std::size_t kBound = kCommitCheckEveryDocumentBytes;
  struct BudgetCase {
    const char* what;
    std::size_t bytes;
    std::size_t lastLarge;  // 0: none read back yet
    bool readsBack;
  };
  const std::vector<BudgetCase> cases = {
      {"one at the bound", kBound, 0, true},
      {"one at the bound after a large one", kBound, 8 * kBound, true},
      {"the first over the bound", kBound + 1, 0, true},
      {"one the same size as the last", 2 * kBound, 2 * kBound, false},
      {"one grown by less than half", 3 * kBound - 1, 2 * kBound, false},
      {"one grown by half", 3 * kBound, 2 * kBound, true},
      {"one smaller than the last", kBound + 1, 2 * kBound, false},
  };
  for (const BudgetCase& c : cases) EXPECT_EQ(commitCheckReadsBack(c.bytes, c.lastLarge), c.readsBack) << c.what;
}

// The budget is the process's own: each death test below runs in a process
// started for it, where no large document was read back yet.
TEST(CommitCheckDeathTest, ALargeRefusedCommitIsCaughtFirstAndOnceGrownByHalf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kBound = kCommitCheckEveryDocumentBytes;
  const testing::TempDir kept;
  ::setenv("TMPDIR", kept.path().c_str(), 1);
  CheckedState refused(true);
  CheckedState loads(false);
  EXPECT_DEATH(
      {
        refused.growTo(kBound + 1);
        refused.checkAs(2);
      },
      "commit check: the loader would refuse commit 2: CorruptStore in the integrity pass: checkDelegation");
  // After a loadable 2 MiB one, a refused one is read back only once it has
  // 3 MiB: commit 3 goes by, commit 4 ends the process.
  EXPECT_DEATH(
      {
        loads.growTo(2 * kBound);
        loads.checkAs(2);
        refused.growTo(3 * kBound - 1);
        refused.checkAs(3);
        refused.growTo(3 * kBound);
        refused.checkAs(4);
      },
      "commit check: the loader would refuse commit 4: CorruptStore in the integrity pass: checkDelegation");
  // A document over the store's bound is refused by the commit itself,
  // never read back.
  refused.growTo(kMaxDocumentBytes + 1);
  refused.checkAs(2);
  ::unsetenv("TMPDIR");
}

TEST(CommitCheckDeathTest, ARefusedCommitEndsTheProcessNamingTheCheck) {
  CheckedState refused(true);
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
