// The test support's own promises about a daemon that ends, checked against
// the built orvex-divida: a store is judged by how its last daemon ended,
// whoever ended it and however it was started, and a request the daemon
// never answered is never read as an answer.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/daemon_endings.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;
using namespace std::chrono_literals;

class DaemonEndingsTest : public DaemonE2eTest {
 protected:
  // A daemon on the store `s` under the root, its faults kept instead of
  // failing the test.
  LiveDaemonOptions servingOptions() {
    LiveDaemonOptions options = liveDaemonOptions(serveArgs((root() / "s").string()), root() / "s.stderr");
    options.onFault = [this](const std::string& fault) { faults.push_back(fault); };
    return options;
  }
  LiveDaemon serving() { return LiveDaemon(servingOptions()); }
  // Commits a change and waits for its answer, so that the store holds
  // more than its first document.
  static void commitOne(LiveDaemon& daemon) {
    const Line made = daemon.call("task.submit", R"("idempotency_key":"k1","task":{"id":")" + numberedId(1) +
                                                     R"(","origin":"manual","environment":{"id":")" +
                                                     R"(22222222-2222-4222-8222-222222222222","kind":"shared_project",)"
                                                     R"("root_path":"/w","generation":1},"title":"t","workspace_id":")" +
                                                     numberedId(1001) +
                                                     R"(","request":"r","computer":{"kind":"local"},)"
                                                     R"("standing_spec_generation":1,"created_at_ms":1,)"
                                                     R"("timeout_seconds":60})");
    ASSERT_EQ(made.errorCode(), "ok") << made.text;
  }
  // Makes the snapshot lag one commit behind the journal, as a kill that
  // fell between the journal's sync and the snapshot's rename leaves it.
  void lagTheSnapshot() const {
    const std::vector<std::string> lines = splitLines(readFile(root() / "s" / "journal.log"));
    ASSERT_GE(lines.size(), 2u);
    const std::string& older = lines[lines.size() - 2];
    writeFile(root() / "s" / "snapshot.json", older.substr(older.find('\t') + 1));
  }

  std::vector<std::string> faults;
};

struct EndingCase {
  const char* name;
  std::function<void(std::optional<LiveDaemon>&)> end;
  StoreEnding ending;
  const char* account;  // in the account of the daemon's end
};

class StoreJudgementTest : public DaemonEndingsTest, public ::testing::WithParamInterface<EndingCase> {};

// However the daemon was ended, the store is judged by that end: a snapshot
// lagging behind the journal is sound after a kill or a crash, and a fault
// after a clean stop.
TEST_P(StoreJudgementTest, FollowsHowTheLastDaemonEnded) {
  std::optional<LiveDaemon> daemon;
  daemon.emplace(servingOptions());
  ASSERT_TRUE(daemon->started());
  commitOne(*daemon);
  GetParam().end(daemon);
  const LastDaemon last = lastDaemonOn(root() / "s", 30s);
  EXPECT_EQ(last.ending, GetParam().ending) << last.account;
  EXPECT_NE(last.account.find(GetParam().account), std::string::npos) << last.account;
  expectValidStore(root() / "s");
  lagTheSnapshot();
  const ProcessResult lagging = checkStore(root() / "s");
  EXPECT_EQ(lagging.exited(0), last.afterCrash()) << describe(lagging);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StoreJudgementTest,
    ::testing::Values(
        EndingCase{"StoppedAtTheEndOfItsInput", [](auto& d) { EXPECT_EQ(d->finish(), 0); },
                   StoreEnding::StoppedCleanly, "exited with status 0"},
        EndingCase{"KilledAndReapedByItsOwner", [](auto& d) { d->kill(); }, StoreEnding::Killed,
                   "was killed by signal 9 (SIGKILL)"},
        // Still unreaped when the store is checked: the check waits for its
        // end.
        EndingCase{"KilledWithABareKill", [](auto& d) { ::kill(d->pid(), SIGKILL); }, StoreEnding::Killed,
                   "was killed by signal 9 (SIGKILL)"},
        EndingCase{"LeftToItsOwnersDestructor", [](auto& d) { d.reset(); }, StoreEnding::Killed,
                   "was killed by signal 9 (SIGKILL)"},
        EndingCase{"EndedByAnotherSignal", [](auto& d) { ::kill(d->pid(), SIGTERM); }, StoreEnding::Crashed,
                   "was killed by signal 15 (SIGTERM)"}),
    CaseName());

TEST_F(DaemonEndingsTest, TheDaemonThatEndedLastJudgesTheStore) {
  {
    LiveDaemon first = serving();
    commitOne(first);
    first.kill();
  }
  {
    // Started by the runner in the root, its store named relative to it.
    ProcessOptions restart = daemonOptions(serveArgs("s"));
    restart.stdinMode = InputMode::DevNull;
    const ProcessResult r = runProcess(restart);
    ASSERT_TRUE(r.exited(0)) << describe(r);
  }
  EXPECT_EQ(lastDaemonOn(root() / "s", 0s).ending, StoreEnding::StoppedCleanly);

  // One refused because another holds the store ends first; the store is
  // as the one that ends after it leaves it.
  LiveDaemon holder = serving();
  ASSERT_EQ(holder.call("status.get").errorCode(), "ok");
  const ProcessResult refused = runDaemon(serveArgs("s"));
  EXPECT_FALSE(refused.exited(0)) << describe(refused);
  const LastDaemon running = lastDaemonOn(root() / "s", 100ms);
  EXPECT_EQ(running.ending, StoreEnding::StillRunning);
  EXPECT_NE(running.account.find("still runs"), std::string::npos) << running.account;
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_EQ(lastDaemonOn(root() / "s", 0s).ending, StoreEnding::StoppedCleanly);
}

TEST_F(DaemonEndingsTest, TheDefaultStoreIsFoundUnderHome) {
  ProcessOptions options = daemonOptions({"serve", "--installation-id", std::string(kInstallationId)});
  options.environment = std::vector<std::string>{"HOME=" + root().string(), "PATH=/usr/bin:/bin"};
  options.stdinMode = InputMode::DevNull;
  ASSERT_TRUE(runProcess(options).exited(0));
  const LastDaemon last = lastDaemonOn(root() / ".orvex-divida" / kInstallationId, 0s);
  EXPECT_EQ(last.ending, StoreEnding::StoppedCleanly) << last.account;
  EXPECT_EQ(lastDaemonOn(root() / "elsewhere", 0s).ending, StoreEnding::NoDaemon);
}

// A request the daemon never answered reads as no answer: the assertion on
// it fails, saying how the daemon ended and what it wrote on its standard
// error.
TEST_F(DaemonEndingsTest, ARequestNeverAnsweredFailsTheAssertionThatReadsIt) {
  LiveDaemon daemon = serving();
  ASSERT_EQ(daemon.call("status.get").errorCode(), "ok");
  appendFile(root() / "s.stderr", "what the daemon said last\n");
  // Stopped, it cannot answer the request written to it before it dies.
  ::kill(daemon.pid(), SIGSTOP);
  const std::uint64_t id = daemon.request("task.cancel", R"("task_id":")" + numberedId(1) + R"(","reason":"r")");
  ASSERT_EQ(id, 2u);
  ::kill(daemon.pid(), SIGKILL);
  const Line unanswered = daemon.answer(id);
  EXPECT_EQ(unanswered.result(), nullptr);
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(unanswered.errorCode(), "ok"), "was killed by signal 9 (SIGKILL)");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(unanswered.errorCode(), "not_found"), "what the daemon said last");
  EXPECT_NE(unanswered.errorCode().find("request 2 (task.cancel)"), std::string::npos) << unanswered.errorCode();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("was killed by signal 9 (SIGKILL)"), std::string::npos) << faults[0];

  // Once its input is gone a request cannot even be written: no answer
  // either, and the same account.
  const Line unwritten = daemon.call("status.get");
  EXPECT_NE(unwritten.errorCode().find("never written"), std::string::npos) << unwritten.errorCode();
  EXPECT_NE(unwritten.errorCode().find("was killed by signal 9 (SIGKILL)"), std::string::npos)
      << unwritten.errorCode();
}

TEST(DaemonLineAnswers, OnlyAResultIsOk) {
  struct Case {
    const char* text;
    const char* code;
  };
  for (const Case& c : {Case{R"({"id":1,"result":{}})", "ok"},
                        Case{R"({"id":1,"error":{"data":{"error_code":"not_found"}}})", "not_found"},
                        Case{R"({"method":"events/push","params":{}})", "not an answer: "},
                        Case{"", "no answer was read"}}) {
    Line line{c.text, {}};
    if (auto v = json::parse(line.text)) line.value = *v;
    EXPECT_TRUE(line.errorCode().starts_with(c.code)) << c.text << " read as " << line.errorCode();
  }
}

}  // namespace
}  // namespace orvex::e2e
