// Start-up on a prepared store: a whole-state document whose records and
// links hold starts the daemon; the same document broken in one field ends
// start-up with the fatal report and leaves the state directory exactly as
// it was. One pair per family of load checks (tests/e2e/fixtures/store;
// make_fixtures.py there writes each broken document from the good one).
#include <filesystem>
#include <string>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

constexpr std::string_view kRefused = "orvex-divida: durable store failed: CorruptStore\n";

struct FixturePair {
  const char* name;  // the family of checks
  const char* good;
  const char* broken;
};

const FixturePair kPairs[] = {
    {"tasks_and_runs", "orchestration-ok", "task-latest-run-of-other-task"},
    {"credential_binding_ledger", "orchestration-ok", "ledger-gap"},
    {"usage_ledger", "orchestration-ok", "usage-report-digest-wrong"},
    {"runtime_sessions_and_messages", "orchestration-ok", "runtime-session-of-another-generation"},
    {"execution_diagnostics", "orchestration-ok", "diagnostics-page-schema-2"},
    {"approvals_and_proposals", "orchestration-ok", "proposal-approval-of-another-policy"},
    {"workflow_runs", "orchestration-ok", "workflow-run-digest-upper-case"},
    {"run_authority", "orchestration-ok", "run-authorities-differ-within-task"},
    {"routines", "orchestration-ok", "event-routine-firing-scheduled"},
    {"delegations", "orchestration-ok", "delegation-concurrency-not-the-attachments"},
    {"delegation_joins", "orchestration-ok", "join-continuation-bad-id"},
    {"human_input", "orchestration-ok", "human-input-of-another-policy"},
    {"orchestration_receipts", "orchestration-ok", "delegation-receipt-with-revision"},
};

std::string fixture(std::string_view name) {
  return readFile(fs::path(orvex::e2e::sourcePath("tests/e2e")) / "fixtures" / "store" / (std::string(name) + ".json"));
}

// Lines of `a` and `b` that differ, position by position.
std::size_t differingLines(const std::string& a, const std::string& b) {
  std::size_t count = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const std::size_t ei = std::min(a.find('\n', i), a.size());
    const std::size_t ej = std::min(b.find('\n', j), b.size());
    count += a.compare(i, ei - i, b, j, ej - j) != 0;
    i = ei + 1;
    j = ej + 1;
  }
  return count;
}

class StoreChecks : public DaemonE2eTest, public ::testing::WithParamInterface<FixturePair> {
 protected:
  // A state directory the daemon made, holding `document` as its only
  // record: snapshot.json without a journal.
  fs::path prepare(const std::string& name, const std::string& document) {
    startCleanly(name);
    const fs::path dir = root() / name;
    fs::remove(dir / "journal.log");
    writeFile(dir / "snapshot.json", document);
    return dir;
  }
};

TEST_P(StoreChecks, GoodStartsAndBrokenIsRefusedUntouched) {
  const std::string good = fixture(GetParam().good);
  const std::string broken = fixture(GetParam().broken);
  ASSERT_EQ(differingLines(good, broken), 1u) << "a fixture pair differs in one field";

  prepare("good", good);
  startCleanly("good");
  expectValidStore(root() / "good");

  const fs::path dir = prepare("broken", broken);
  const Tree before = readTree(dir);
  const ProcessResult r = runDaemon(serveArgs("broken"));
  EXPECT_TRUE(r.exited(2)) << r.exitStatus;
  EXPECT_EQ(r.err, kRefused);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readTree(dir), before) << printTree(readTree(dir));
}

INSTANTIATE_TEST_SUITE_P(Families, StoreChecks, ::testing::ValuesIn(kPairs), CaseName{});

}  // namespace
}  // namespace orvex::e2e
