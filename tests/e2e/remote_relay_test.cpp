// Remote execution between two built daemons: the coordinator C owns the
// run, the executor E runs the SDK agent (tests/peers/sdk-agent.mjs, run by
// node) for it, and the test is the host that relays between them
// (tests/support/remote_relay.h). Both daemons run with the same ACP
// executable, so their policy digests agree.
//   - a streamed run relayed push by push ends succeeded on C, with C's
//     execution cursor at the pushes accepted; a resent push is a replay, a
//     changed one under a used sequence and a skipped one are refused and
//     move nothing;
//   - a permission goes approval on C, approval.resolve and
//     remote.approval.begin on C, execution.permission.resolve on E, and
//     remote.approval.report on C, which records it delivered;
//   - two bindings on one executor number their pushes each from 1;
//   - a burst of 1,000 chunks arrives whole;
//   - an executor killed mid-run: runtime.remote.lost ends the run lost;
//   - a coordinator killed and restarted mid-stream keeps the cursor and
//     digest it committed, and the run ends as restart reconciliation says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/live_daemon.h"
#include "tests/support/remote_relay.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

// Longest wait for anything a daemon or the agent must do; a failure, never a pace.
constexpr std::chrono::seconds kMustHappen{90};

const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));
const fs::path kSdkAgent = kPeers / "sdk-agent.mjs";
const std::string kCoordinatorId(kInstallationId);
const std::string kExecutorId(kOtherInstallationId);

std::string runStateOf(const Line& answer) { return textOf(answer.result()->find("run"), "state"); }
std::string sessionStateOf(const Line& answer) { return textOf(answer.result()->find("session"), "state"); }
std::string rpcCodeOf(const Line& answer) { return numberOf(answer.value.find("error"), "code"); }

std::string expectedStream(int chunks) {
  std::string text;
  for (int i = 0; i < chunks; ++i) text += std::to_string(i) + ";";
  return text;
}

class RemoteRelayE2eTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    ASSERT_TRUE(fs::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the SDK agent's node packages are missing: run scripts/setup";
    node_ = findProgram("node");
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
    coordinator_ = startDaemon("c", kCoordinatorId);
    executor_ = startDaemon("e", kExecutorId);
    relay_ = std::make_unique<RemoteRelay>(*coordinator_, *executor_, RelayIdentity{kCoordinatorId, kExecutorId});
    const std::string opened = relay_->open();
    ASSERT_EQ(opened, "");
  }

  std::unique_ptr<LiveDaemon> startDaemon(const std::string& stateDir, const std::string& installationId) {
    std::vector<std::string> args = serveArgs((root() / stateDir).string(), installationId);
    args.insert(args.end(), {"--acp-executable", kSdkAgent.string(), "--acp-backend", "fake-acp"});
    LiveDaemonOptions options = liveDaemonOptions(std::move(args), root() / (stateDir + ".stderr"));
    options.environment = std::vector<std::string>{
        "PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin", "HOME=" + root().string(),
        "LANG=C.UTF-8"};
    options.mustAnswerWithin = kMustHappen;
    return std::make_unique<LiveDaemon>(std::move(options));
  }

  void beginOk(RemoteRun& run, std::string_view prompt) {
    const std::string failed = relay_->begin(run, root().string(), prompt);
    ASSERT_EQ(failed, "") << "C:\n" << coordinator_->stderrText() << "\nE:\n" << executor_->stderrText();
  }

  // Relays until the run of the answer has ended; the pushes relayed.
  std::size_t relayToEnd() {
    std::string failure;
    const std::size_t relayed = relay_->relayUntil(
        [](const Line& answer) { return isFinalRunState(runStateOf(answer)); }, kMustHappen, failure);
    EXPECT_EQ(failure, "");
    return relayed;
  }

  json::Value snapshot() { return relay_->coordinator().resultOf("snapshot.get", ""); }
  const json::Value* session(const json::Value& view, const RemoteRun& run) {
    return withField(arrayOf(&view, "runtime_sessions"), "id", run.sessionId());
  }
  std::string messageText(const json::Value& view, const RemoteRun& run) {
    std::string text;
    for (const json::Value& m : arrayOf(&view, "runtime_messages")) {
      if (textOf(&m, "run_id") == run.runId) text += textOf(&m, "text");
    }
    return text;
  }

  std::string node_;
  std::unique_ptr<LiveDaemon> coordinator_;
  std::unique_ptr<LiveDaemon> executor_;
  std::unique_ptr<RemoteRelay> relay_;
};

// The stream of one run with faults put in halfway: a resend, a changed
// resend and a skip are answered without moving the cursor, and the rest of
// the stream still takes the run to succeeded.
TEST_F(RemoteRelayE2eTest, RelayedRunSucceedsAndResentChangedOrSkippedPushesMoveNothing) {
  RemoteRun run{1};
  beginOk(run, "stream:20");

  std::size_t accepted = 0;
  json::Value last;
  for (int i = 0; i < 3; ++i) {
    auto event = relay_->nextPush(kMustHappen);
    ASSERT_TRUE(event) << "push " << i;
    const Line answer = relay_->observe(*event);
    ASSERT_NE(answer.result(), nullptr) << answer.text;
    EXPECT_FALSE(flagOf(answer.result(), "replayed"));
    EXPECT_EQ(numberOf(&*event, "sequence"), std::to_string(i + 1))
        << "the first binding on an executor numbers its pushes from 1";
    last = *event;
    ++accepted;
  }

  const Line resent = relay_->observe(last);
  ASSERT_NE(resent.result(), nullptr) << resent.text;
  EXPECT_TRUE(flagOf(resent.result(), "replayed"));

  json::Value changed = last;
  changed.set("observed_at_ms", json::Value::integer(std::stoll(numberOf(&last, "observed_at_ms")) + 1));
  const Line mismatch = relay_->observe(changed);
  EXPECT_EQ(rpcCodeOf(mismatch), "-32073") << mismatch.text;

  auto next = relay_->nextPush(kMustHappen);
  ASSERT_TRUE(next);
  json::Value skipped = *next;
  skipped.set("sequence", json::Value::uinteger(std::stoull(numberOf(&*next, "sequence")) + 1));
  const Line gap = relay_->observe(skipped);
  EXPECT_EQ(rpcCodeOf(gap), "-32072") << gap.text;
  EXPECT_EQ(numberOf(session(snapshot(), run), "execution_cursor"), std::to_string(accepted));
  // The gap is recorded, as a warning, in the coordinator's stored state.
  const std::string stored = readFile(root() / "c" / "snapshot.json");
  EXPECT_NE(stored.find(R"("severity":"warning","source":"remote_runtime","reason":"observation_gap")"),
            std::string::npos);

  const Line resumed = relay_->observe(*next);
  ASSERT_NE(resumed.result(), nullptr) << resumed.text;
  ++accepted;
  accepted += relayToEnd();

  const json::Value end = snapshot();
  EXPECT_EQ(textOf(withField(arrayOf(&end, "runs"), "id", run.runId), "state"), "succeeded");
  EXPECT_EQ(numberOf(session(end, run), "execution_cursor"), std::to_string(accepted));
  EXPECT_EQ(messageText(end, run), expectedStream(20));

  // The session closes on both sides; E's last push reports it closed.
  const Line closedOnC = coordinator_->call("runtime.remote.close", relay_->identityMembers(run));
  EXPECT_EQ(closedOnC.errorCode(), "ok") << closedOnC.text;
  const Line closedOnE =
      executor_->call("runtime.execution.close", R"("run_id":")" + run.runId +
                                                     R"(","run_generation":1,"runtime_session_id":")" +
                                                     run.sessionId() + R"(","process_instance_id":")" +
                                                     run.processId() + R"(","execution_binding_digest":")" +
                                                     run.bindingDigest + "\"");
  EXPECT_EQ(closedOnE.errorCode(), "ok") << closedOnE.text;
  auto closedPush = relay_->nextPush(kMustHappen);
  ASSERT_TRUE(closedPush);
  const Line closedAnswer = relay_->observe(*closedPush);
  EXPECT_EQ(closedAnswer.errorCode(), "ok") << closedAnswer.text;
}

TEST_F(RemoteRelayE2eTest, PermissionIsDecidedOnTheCoordinatorAndDeliveredOnTheExecutor) {
  RemoteRun run{1};
  beginOk(run, "ask");
  std::string failure;
  relay_->relayUntil([](const Line& answer) { return sessionStateOf(answer) == "requires_action"; }, kMustHappen,
                     failure);
  ASSERT_EQ(failure, "");

  const json::Value waiting = snapshot();
  const json::Value* approval = withField(arrayOf(&waiting, "approvals"), "run_id", run.runId);
  ASSERT_NE(approval, nullptr) << json::serialize(waiting);
  EXPECT_EQ(textOf(withField(arrayOf(&waiting, "runs"), "id", run.runId), "state"), "waiting_for_approval");
  const std::string approvalId = textOf(approval, "id");
  const std::string requestDigest = textOf(approval->find("runtime_delivery"), "request_payload_binding_digest");

  const Line resolved = coordinator_->call(
      "approval.resolve", R"("approval_id":")" + approvalId + R"(","decision":"approved","actor":"reviewer","nonce":")" +
                              textOf(approval, "nonce") + R"(","run_generation":1,"payload_digest":")" +
                              textOf(approval, "payload_digest") + "\"");
  ASSERT_EQ(resolved.errorCode(), "ok") << resolved.text;

  const std::string delivery = R"("approval_id":")" + approvalId + R"(","runtime_session_id":")" + run.sessionId() +
                               R"(","process_instance_id":")" + run.processId() +
                               R"(","execution_binding_digest":")" + run.bindingDigest + "\"";
  const Line begun = coordinator_->call("runtime.remote.approval.begin", delivery);
  ASSERT_EQ(begun.errorCode(), "ok") << begun.text;
  EXPECT_EQ(sessionStateOf(begun), "running");

  const Line decided = executor_->call(
      "runtime.execution.permission.resolve",
      R"("runtime_session_id":")" + run.sessionId() + R"(","process_instance_id":")" + run.processId() +
          R"(","execution_binding_digest":")" + run.bindingDigest + R"(","approval_id":")" + approvalId +
          R"(","request_payload_binding_digest":")" + requestDigest + R"(","decision":"approved")");
  ASSERT_EQ(decided.errorCode(), "ok") << decided.text;
  EXPECT_TRUE(flagOf(decided.result(), "accepted"));

  const Line reported = coordinator_->call("runtime.remote.approval.report",
                                           delivery + R"(,"request_payload_binding_digest":")" + requestDigest +
                                               R"(","state":"delivered")");
  ASSERT_EQ(reported.errorCode(), "ok") << reported.text;
  EXPECT_EQ(textOf(reported.result()->find("approval")->find("runtime_delivery"), "state"), "delivered");

  relayToEnd();
  const json::Value end = snapshot();
  EXPECT_EQ(textOf(withField(arrayOf(&end, "runs"), "id", run.runId), "state"), "succeeded");
  EXPECT_NE(messageText(end, run).find("then:done"), std::string::npos) << messageText(end, run);
}

TEST_F(RemoteRelayE2eTest, TwoBindingsOnOneExecutorEachNumberTheirPushesFromOne) {
  RemoteRun first{1};
  RemoteRun second{2};
  beginOk(first, "stream:5");
  beginOk(second, "stream:7");

  std::map<std::string, std::vector<std::uint64_t>> sequences;  // by runtime session
  std::map<std::string, std::string> runStates;                 // by run
  while (!isFinalRunState(runStates[first.runId]) || !isFinalRunState(runStates[second.runId])) {
    auto event = relay_->nextPush(kMustHappen);
    ASSERT_TRUE(event) << "the runs never both ended";
    sequences[textOf(&*event, "runtime_session_id")].push_back(std::stoull(numberOf(&*event, "sequence")));
    const Line answer = relay_->observe(*event);
    ASSERT_EQ(answer.errorCode(), "ok") << answer.text;
    runStates[textOf(answer.result()->find("run"), "id")] = runStateOf(answer);
  }
  const json::Value end = snapshot();
  for (const RemoteRun* run : {&first, &second}) {
    SCOPED_TRACE(run->n);
    const auto& numbers = sequences[run->sessionId()];
    ASSERT_FALSE(numbers.empty());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
    EXPECT_EQ(runStates[run->runId], "succeeded");
    EXPECT_EQ(numberOf(session(end, *run), "execution_cursor"), std::to_string(numbers.size()));
  }
  EXPECT_EQ(messageText(end, first), expectedStream(5));
  EXPECT_EQ(messageText(end, second), expectedStream(7));
}

TEST_F(RemoteRelayE2eTest, ABurstOfAThousandChunksArrivesWhole) {
  RemoteRun run{1};
  beginOk(run, "stream:1000");
  const std::size_t relayed = relayToEnd();
  const json::Value end = snapshot();
  EXPECT_EQ(textOf(withField(arrayOf(&end, "runs"), "id", run.runId), "state"), "succeeded");
  EXPECT_EQ(numberOf(session(end, run), "execution_cursor"), std::to_string(relayed));
  EXPECT_EQ(messageText(end, run), expectedStream(1000));
}

TEST_F(RemoteRelayE2eTest, AKilledExecutorIsReportedLostAndTheRunEndsLost) {
  RemoteRun run{1};
  beginOk(run, "drip:100");
  auto first = relay_->nextPush(kMustHappen);
  ASSERT_TRUE(first);
  ASSERT_EQ(relay_->observe(*first).errorCode(), "ok");

  executor_->kill();
  // Pushes the executor sent before it died may still be on their way (a
  // loaded machine delivers them late); after those, nothing more comes,
  // where a living executor would go on dripping a chunk every 100 ms.
  int late = 0;
  while (relay_->nextPush(std::chrono::seconds(2))) {
    ASSERT_LT(++late, 20) << "a killed executor pushes nothing more";
  }
  const Line lost = relay_->lost(run, "executor process ended");
  ASSERT_EQ(lost.errorCode(), "ok") << lost.text;
  EXPECT_EQ(runStateOf(lost), "lost");
  EXPECT_EQ(sessionStateOf(lost), "lost");
  const json::Value end = snapshot();
  EXPECT_EQ(textOf(withField(arrayOf(&end, "runs"), "id", run.runId), "state"), "lost");
}

// The coordinator is killed between two pushes. What it committed (the
// cursor and the digest of the last push) survives the restart; the run
// does not, as no remote execution survives a coordinator restart.
TEST_F(RemoteRelayE2eTest, ARestartedCoordinatorKeepsItsCursorAndDigestAndLosesTheRun) {
  RemoteRun run{1};
  beginOk(run, "stream:30");
  json::Value last;
  for (int i = 0; i < 5; ++i) {
    auto event = relay_->nextPush(kMustHappen);
    ASSERT_TRUE(event);
    ASSERT_EQ(relay_->observe(*event).errorCode(), "ok");
    last = *event;
  }

  coordinator_->kill();
  coordinator_ = startDaemon("c", kCoordinatorId);
  relay_->setCoordinator(*coordinator_);

  const Line resent = relay_->observe(last);
  ASSERT_EQ(resent.errorCode(), "ok") << resent.text;
  EXPECT_TRUE(flagOf(resent.result(), "replayed"));

  auto next = relay_->nextPush(kMustHappen);
  ASSERT_TRUE(next);
  json::Value skipped = *next;
  skipped.set("sequence", json::Value::uinteger(std::stoull(numberOf(&*next, "sequence")) + 1));
  EXPECT_EQ(rpcCodeOf(relay_->observe(skipped)), "-32072");

  const json::Value after = snapshot();
  EXPECT_EQ(numberOf(session(after, run), "execution_cursor"), "5");
  EXPECT_EQ(textOf(session(after, run), "execution_last_observation_digest").size(), 64u);
  EXPECT_EQ(textOf(session(after, run), "state"), "lost");
  EXPECT_EQ(textOf(withField(arrayOf(&after, "runs"), "id", run.runId), "state"), "lost");

  // The next push in order finds a lost session: refused, the cursor stays.
  const Line inOrder = relay_->observe(*next);
  EXPECT_EQ(inOrder.errorCode(), "runtime_failure") << inOrder.text;
  EXPECT_EQ(numberOf(session(snapshot(), run), "execution_cursor"), "5");
}

}  // namespace
}  // namespace orvex::e2e
