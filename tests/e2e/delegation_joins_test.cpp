// Delegations as a client sees them, through the built daemon: a parent run
// with two delegations whose child runs each keep a terminal. The children
// are reattached and bound, the parent awaits "all", and when the children
// complete the parent is interrupted and its continuation run is queued;
// cancelling another parent's task cancels its join and carries the
// cancellation to its delegations' child runs. Either store survives a
// kill -9: the daemon starts on it again and the checker accepts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/delegation/testing/waiting_parent.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {
namespace {

namespace t = divida::testing;

// Each child run's kept terminal.
std::string terminalOf(std::size_t k) { return std::string(31, 'c') + static_cast<char>('0' + k); }

class DelegationsE2eTest : public DaemonE2eTest {
 protected:
  // The store of a working parent run with two offered delegations without
  // children, and their child runs working in kept terminals.
  void writeStore() {
    divida::StateDocument d = t::awaitingParentState({2, divida::JoinPolicy::All, 0, {}});
    for (divida::Run& r : d.runs) {
      if (r.id == t::waitingParentRunId()) r.zuzaSessionId = terminalOf(9);
      for (std::size_t k = 0; k < 2; ++k) {
        if (r.id == t::memberChildRunId(k)) r.zuzaSessionId = terminalOf(k);
      }
    }
    const auto built = buildDocumentStore(dir().string(), kInstallationId, t::documentText(d));
    ASSERT_TRUE(built) << built.error();
  }

  std::filesystem::path dir() const { return root() / "s"; }
  LiveDaemon start() const { return LiveDaemon(liveDaemonOptions(serveArgs(dir().string()), root() / "s.stderr")); }

  // Reattaches the parent and both children (the restart left them
  // reconciling), binds
  // each to its delegation and has the parent await both under "all".
  static void reattach(LiveDaemon& daemon, const std::string& runId, const std::string& terminal) {
    const Line line = daemon.call("run.reattach", R"("run_id":")" + runId + R"(","zuza_session_id":")" + terminal + '"');
    ASSERT_EQ(line.errorCode(), "ok") << line.text;
  }

  static void bindAndAwait(LiveDaemon& daemon) {
    reattach(daemon, t::waitingParentRunId(), terminalOf(9));
    for (std::size_t k = 0; k < 2; ++k) {
      reattach(daemon, t::memberChildRunId(k), terminalOf(k));
      const Line bound = daemon.call(
          "delegation.bind_children", R"("delegation_id":")" + t::memberDelegationId(k) + R"(","child_task_ids":[")" +
                                          t::memberChildTaskId(k) + R"("],"child_run_ids":[")" +
                                          t::memberChildRunId(k) + R"("],"idempotency_key":"bind-)" +
                                          std::to_string(k) + '"');
      ASSERT_EQ(bound.errorCode(), "ok") << bound.text;
      EXPECT_EQ(bound.result()->find("delegation")->find("state")->asString(), "running");
    }
    const Line joined = daemon.call(
        "delegation.await", R"("parent_run_id":")" + t::waitingParentRunId() +
                                R"(","parent_run_generation":1,"delegation_ids":[")" + t::memberDelegationId(0) +
                                R"(",")" + t::memberDelegationId(1) +
                                R"("],"join_policy":"all","idempotency_key":"await-1")");
    ASSERT_EQ(joined.errorCode(), "ok") << joined.text;
    EXPECT_EQ(joined.result()->find("join")->find("outcome")->asString(), "pending");
  }

  static std::string runState(LiveDaemon& daemon, const std::string& runId) {
    const Line run = daemon.call("run.get", R"("id":")" + runId + '"');
    return run.errorCode() == "ok" ? std::string(run.result()->find("run")->find("state")->asString()) : run.text;
  }
};

TEST_F(DelegationsE2eTest, ASatisfiedJoinQueuesTheParentsContinuationAndSurvivesAKill) {
  writeStore();
  const std::string joinId = nameBasedUuid("await-1", divida::kNsDelegationJoin);
  const std::string continuationId = nameBasedUuid(nameBasedUuid(joinId, divida::kNsDelegationContinuation),
                                                   divida::kNsDelegationContinuationRun);
  {
    LiveDaemon daemon = start();
    ASSERT_TRUE(daemon.started());
    bindAndAwait(daemon);
    EXPECT_EQ(runState(daemon, t::waitingParentRunId()), "waiting_on_delegation");
    for (std::size_t k = 0; k < 2; ++k) {
      const Line done = daemon.call("run.complete", R"("run_id":")" + t::memberChildRunId(k) +
                                                        R"(","zuza_session_id":")" + terminalOf(k) +
                                                        R"(","outcome":"succeeded","summary":"tests pass")");
      ASSERT_EQ(done.errorCode(), "ok") << done.text;
    }
    EXPECT_EQ(runState(daemon, t::waitingParentRunId()), "interrupted");
    EXPECT_EQ(runState(daemon, continuationId), "queued");
    ::kill(daemon.pid(), SIGKILL);
  }
  LiveDaemon restarted = start();
  ASSERT_TRUE(restarted.started());
  EXPECT_EQ(runState(restarted, t::waitingParentRunId()), "interrupted");
  EXPECT_EQ(runState(restarted, continuationId), "queued");
  const Line replay = restarted.call(
      "delegation.await", R"("parent_run_id":")" + t::waitingParentRunId() +
                              R"(","parent_run_generation":1,"delegation_ids":[")" + t::memberDelegationId(0) +
                              R"(",")" + t::memberDelegationId(1) +
                              R"("],"join_policy":"all","idempotency_key":"await-1")");
  ASSERT_EQ(replay.errorCode(), "ok") << replay.text;
  EXPECT_TRUE(replay.result()->find("replayed")->asBool());
  EXPECT_EQ(replay.result()->find("join")->find("continuation_state")->asString(), "queued");
  ::kill(restarted.pid(), SIGKILL);
  expectValidStore(dir());
}

TEST_F(DelegationsE2eTest, CancellingAWaitingParentCancelsItsJoinAndItsChildrenAndSurvivesAKill) {
  writeStore();
  {
    LiveDaemon daemon = start();
    ASSERT_TRUE(daemon.started());
    bindAndAwait(daemon);
    const Line cancelled = daemon.call("task.cancel", R"("task_id":")" + t::waitingParentTaskId() +
                                                          R"(","reason":"the user stopped it")");
    ASSERT_EQ(cancelled.errorCode(), "ok") << cancelled.text;
    EXPECT_EQ(runState(daemon, t::waitingParentRunId()), "cancelled");
    // The delegations went with the parent, and their child runs were told.
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(runState(daemon, t::memberChildRunId(k)), "cancelling") << k;
    }
    ::kill(daemon.pid(), SIGKILL);
  }
  LiveDaemon restarted = start();
  ASSERT_TRUE(restarted.started());
  EXPECT_EQ(runState(restarted, t::waitingParentRunId()), "cancelled");
  const std::string newest = splitLines(readFile(dir() / "journal.log")).back();
  EXPECT_NE(newest.find(R"("outcome":"cancelled")"), std::string::npos);
  ::kill(restarted.pid(), SIGKILL);
  expectValidStore(dir());
}

}  // namespace
}  // namespace orvex::e2e
