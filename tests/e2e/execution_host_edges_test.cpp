// The executing daemon on its less travelled paths, driven as a client
// drives it, with the SDK agent (tests/peers/sdk-agent.mjs):
//   - a first prompt the agent answers with an error ends that turn with one
//     idle/"error" push numbered 1; the runtime keeps its agent and its slot
//     until it is closed, and the close notice takes number 2 (a turn that
//     fails after a burst larger than the outbound queue does not yet arrive
//     whole: its case is disabled);
//   - a cancel after the turn has ended leaves the runtime to its close,
//     even once the agent's cancellation confirmation window has passed;
//   - the trace subscription mirrors pool agents' thoughts, plans and tool
//     calls (and only those) under the identity of each one's runtime
//     session, numbered by the trace source across runs; once unsubscribed,
//     another run's are not pushed;
//   - a start that asks to resume a backend session is refused when the
//     agent offers neither load nor resume (the SDK agent offers neither),
//     and when the session id is unsafe; neither leaves an agent running or
//     a slot taken.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/execution_host_fixture.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// How often a waiting test looks at the state again.
constexpr std::chrono::milliseconds kPollEvery{20};
// Long enough for a push the daemon had queued to be written.
constexpr std::chrono::milliseconds kSettle{300};

// The processes `pid` started that have not been reaped, from every one of
// its threads' lists in /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

std::size_t pushesIn(const std::vector<Line>& frames) {
  std::size_t n = 0;
  for (const Line& f : frames) n += isPush(f) ? 1 : 0;
  return n;
}

class ExecutionHostEdgesE2eTest : public ExecutionHostE2eTest {};

TEST_F(ExecutionHostEdgesE2eTest, FirstPromptAnsweredWithAnErrorEndsTheTurnAndKeepsTheRuntimeUntilClosed) {
  subscribe();
  const Line started = start(1, "error");
  ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon_->stderrText();
  EXPECT_EQ(textOf(started.result()->find("session"), "backend_session_id"), "sdk-session-1");

  const std::vector<Line> turn = pushesUntil(1, endsTurn);
  ASSERT_EQ(turn.size(), 1u) << "the failed turn is one push";
  const json::Value* failed = observationOf(turn[0]);
  EXPECT_EQ(numberOf(eventOf(turn[0]), "sequence"), "1");
  EXPECT_EQ(textOf(failed, "stop_reason"), "error");
  EXPECT_EQ(textOf(failed, "backend_session_id"), "sdk-session-1");
  EXPECT_EQ(textOf(eventOf(turn[0]), "execution_binding_digest"), digestOf(binding(1)));

  // Nothing else follows: no loss, no second end of the turn.
  daemon_->drain(kSettle);
  EXPECT_EQ(pushesIn(daemon_->frames()), 1u);
  EXPECT_EQ(childrenOf(daemon_->pid()).size(), 1u) << "the agent is kept";
  const Line again = start(1, "error");
  ASSERT_NE(again.result(), nullptr) << again.text;
  EXPECT_EQ(textOf(again.result()->find("session"), "backend_session_id"), "sdk-session-1") << "the same runtime";

  const Line closed = daemon_->call("runtime.execution.close", controlParams(1));
  ASSERT_NE(closed.result(), nullptr) << closed.text;
  const std::vector<Line> notice = pushesUntil(1, [](const Line&) { return true; });
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(textOf(observationOf(notice[0]), "state"), "closed");
  EXPECT_EQ(numberOf(eventOf(notice[0]), "sequence"), "2");
  EXPECT_TRUE(childrenOf(daemon_->pid()).empty()) << "the close ends the agent";
  EXPECT_EQ(daemon_->call("runtime.execution.cancel", controlParams(1)).errorCode(), "remote_execution_unavailable");
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

// A turn that fails after more chunks than the outbound queue holds must
// still arrive whole, its chunks first and the idle/"error" end last (the
// error reply must not be pushed while the relay is behind, nor cost the
// runtime when the queue is full).
TEST_F(ExecutionHostEdgesE2eTest, TurnThatFailsAfterABurstArrivesWholeBeforeItsEnd) {
  constexpr int kChunks = 1000;
  subscribe();
  ASSERT_NE(start(1, "error:" + std::to_string(kChunks)).result(), nullptr) << daemon_->stderrText();
  const std::vector<Line> turn = pushesUntil(1, [](const Line& f) {
    const std::string state = textOf(observationOf(f), "state");
    return state == "idle" || state == "lost";
  });
  ASSERT_FALSE(turn.empty());
  expectNumberedFromOne(turn);
  EXPECT_EQ(textOf(observationOf(turn.back()), "state"), "idle") << turn.back().text;
  EXPECT_EQ(textOf(observationOf(turn.back()), "stop_reason"), "error");
  std::string said;
  for (const Line& push : turn) {
    if (textOf(observationOf(push), "kind") == "agent_message") said += textOf(observationOf(push), "text");
  }
  std::string streamed;
  for (int i = 0; i < kChunks; ++i) streamed += std::to_string(i) + ";";
  EXPECT_EQ(said, streamed);
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

// A cancel that comes after the turn has ended (as one sent just when the
// turn ends does) has nothing to stop: the runtime stays, and its close is
// answered after the agent's confirmation window has passed: a cancel sent
// to an idle agent would wait in vain for its confirmation and the session
// would be reported lost when the window ends. The daemon is given a short
// window, and the test waits two seconds past it, as it would past the
// default one.
TEST_F(ExecutionHostEdgesE2eTest, CancelAfterTheTurnEndedLeavesTheRuntime) {
  constexpr std::chrono::milliseconds kConfirmationWindow{2'000};
  constexpr std::chrono::milliseconds kPastConfirmationWindow = kConfirmationWindow + std::chrono::seconds(2);
  ASSERT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
  daemon_ = startDaemon("short-window",
                        {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=" + std::to_string(kConfirmationWindow.count())});
  subscribe();
  ASSERT_NE(start(1, "say:done").result(), nullptr) << daemon_->stderrText();
  const std::vector<Line> turn = pushesUntil(1, endsTurn);
  const Line cancelled = daemon_->call("runtime.execution.cancel", controlParams(1));
  ASSERT_NE(cancelled.result(), nullptr) << cancelled.text;
  daemon_->drain(kPastConfirmationWindow);
  EXPECT_EQ(pushesIn(daemon_->frames()), turn.size()) << "nothing pushed after the turn";
  EXPECT_EQ(childrenOf(daemon_->pid()).size(), 1u) << "the agent is kept";
  const Line closed = daemon_->call("runtime.execution.close", controlParams(1));
  ASSERT_NE(closed.result(), nullptr) << closed.text;
  const std::vector<Line> notice = pushesUntil(1, [](const Line&) { return true; });
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(textOf(observationOf(notice[0]), "state"), "closed");
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

// --- the trace of the daemon's own pool agents ------------------------------

class ExecutionTraceE2eTest : public ExecutionHostE2eTest {
 protected:
  // The daemon is restarted on a store of finished tasks, so that each run
  // traced is a retried one (RetriedRun) with an agent of its own.
  void SetUp() override {
    ExecutionHostE2eTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
    const auto built = buildFinishedTaskStore((root() / "pool").string(), kInstallationId, 3);
    ASSERT_TRUE(built.has_value()) << built.error();
    daemon_ = startDaemon("pool");
  }

  // Retries the stored task, binds its credential and starts its agent.
  void startRun(RetriedRun& run, std::string_view prompt) {
    const json::Value retried = daemon_->resultOf("task.retry", run.retryParams());
    run.runId = textOf(retried.find("run"), "id");
    ASSERT_FALSE(run.runId.empty()) << json::serialize(retried);
    ASSERT_FALSE(daemon_->resultOf("credential_binding.apply", run.bindingParams(kInstallationId)).isNull());
    const Line started = daemon_->call("runtime.acp.start", run.startParams(root().string(), prompt));
    ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon_->stderrText();
  }

  // Looks at the state until the run has ended; the last snapshot.
  json::Value waitForRunEnd(const RetriedRun& run) {
    const auto deadline = Clock::now() + kMustHappen;
    for (;;) {
      json::Value view = daemon_->resultOf("snapshot.get", "");
      const std::string state = textOf(withField(arrayOf(&view, "runs"), "id", run.runId), "state");
      if (state == "succeeded" || state == "failed" || state == "lost" || view.isNull()) return view;
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "run " << run.runId << " never ended: " << json::serialize(view);
        return view;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }
};

TEST_F(ExecutionTraceE2eTest, PoolAgentsThoughtPlanAndToolCallsAreTracedInOrderUntilUnsubscribed) {
  const json::Value opened = daemon_->resultOf("runtime.execution.trace.subscribe", "");
  const std::string subscription = textOf(&opened, "subscription_id");
  ASSERT_FALSE(subscription.empty());
  EXPECT_EQ(textOf(&opened, "source_id"), kInstallationId);
  EXPECT_EQ(numberOf(&opened, "current_cursor"), "0");
  const std::string epoch = textOf(&opened, "stream_epoch");
  EXPECT_TRUE(isV4Id(epoch)) << epoch;

  // Two runs one after the other; the second says a message, which is not
  // traced, beside its plan.
  std::vector<RetriedRun> runs = {RetriedRun{0}, RetriedRun{1}};
  const std::vector<std::string> prompts = {"think:weighing the options", "plan:check the notes"};
  json::Value view;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    ASSERT_NO_FATAL_FAILURE(startRun(runs[r], prompts[r]));
    view = waitForRunEnd(runs[r]);
    EXPECT_EQ(textOf(withField(arrayOf(&view, "runs"), "id", runs[r].runId), "state"), "succeeded");
  }
  daemon_->drain(kSettle);

  struct Traced {
    std::size_t run;
    std::string kind;
    std::string text;  // empty: not looked at
  };
  const std::vector<Traced> expected = {{0, "thought", "weighing the options"},
                                        {0, "tool_call", "Reading"},
                                        {0, "tool_call_update", ""},
                                        {1, "plan", ""}};
  std::vector<const Line*> trace;
  for (const Line& f : daemon_->frames()) {
    if (isPush(f)) trace.push_back(&f);
  }
  ASSERT_EQ(trace.size(), expected.size()) << "the thought, plan and tool observations; nothing else of the turns";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const RetriedRun& run = runs[expected[i].run];
    const json::Value* session = withField(arrayOf(&view, "runtime_sessions"), "id", run.sessionId());
    ASSERT_NE(session, nullptr) << json::serialize(view);
    const json::Value* event = eventOf(*trace[i]);
    EXPECT_EQ(textOf(trace[i]->params(), "subscription_id"), subscription);
    EXPECT_EQ(textOf(observationOf(*trace[i]), "kind"), expected[i].kind) << trace[i]->text;
    if (!expected[i].text.empty()) {
      EXPECT_EQ(textOf(observationOf(*trace[i]), "text"), expected[i].text);
    }
    EXPECT_EQ(numberOf(event, "sequence"), std::to_string(i + 1)) << "numbered by the trace source, across runs";
    EXPECT_EQ(textOf(event, "source_id"), kInstallationId);
    EXPECT_EQ(textOf(event, "stream_epoch"), epoch);
    EXPECT_EQ(textOf(event, "coordinator_id"), kInstallationId) << "this daemon coordinates its own runs";
    EXPECT_EQ(textOf(event, "run_id"), run.runId);
    EXPECT_EQ(numberOf(event, "run_generation"), "2");
    EXPECT_EQ(textOf(event, "runtime_session_id"), run.sessionId());
    EXPECT_EQ(textOf(event, "process_instance_id"), textOf(session, "process_instance_id"));
    EXPECT_EQ(textOf(event, "execution_binding_digest"), textOf(session, "pool_key_digest"));
  }

  const json::Value closed = daemon_->resultOf("runtime.execution.trace.unsubscribe",
                                               R"("subscription_id":")" + subscription + "\"");
  EXPECT_EQ(json::serialize(closed), R"({"cancelled":true})");
  daemon_->forget();
  RetriedRun untraced{2};
  ASSERT_NO_FATAL_FAILURE(startRun(untraced, "think:unseen"));
  const json::Value after = waitForRunEnd(untraced);
  EXPECT_EQ(textOf(withField(arrayOf(&after, "runs"), "id", untraced.runId), "state"), "succeeded");
  daemon_->drain(kSettle);
  EXPECT_EQ(pushesIn(daemon_->frames()), 0u) << "nothing traced after the unsubscribe";
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

// --- resuming a backend session -----------------------------------------------

struct ResumeCase {
  const char* name;
  std::string backendSessionId;
};

class ExecutionResumeE2eTest : public ExecutionHostE2eTest, public ::testing::WithParamInterface<ResumeCase> {
 protected:
  // Start parameters of binding n asking to resume `backendSessionId`.
  std::string resumeParams(int n, std::string_view prompt, std::string_view backendSessionId) const {
    return startParams(binding(n), prompt) + R"(,"resume_backend_session_id":)" + quoted(backendSessionId);
  }
};

TEST_P(ExecutionResumeE2eTest, RefusedResumeLeavesNoAgentAndNoSlotTaken) {
  subscribe();
  const Line refused = daemon_->call("runtime.execution.start", resumeParams(1, "say:x", GetParam().backendSessionId));
  EXPECT_EQ(refused.errorCode(), "runtime_failure") << refused.text;
  EXPECT_TRUE(childrenOf(daemon_->pid()).empty()) << "no agent is left running";
  daemon_->drain(kSettle);
  EXPECT_EQ(pushesIn(daemon_->frames()), 0u) << "a start that failed pushes nothing";

  // The binding starts afresh: a new agent and session, numbered from 1.
  const Line started = start(1, "say:fresh");
  ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon_->stderrText();
  EXPECT_EQ(textOf(started.result()->find("session"), "backend_session_id"), "sdk-session-1");
  EXPECT_FALSE(flagOf(started.result()->find("session")->find("capability_snapshot"), "supports_resume"));
  expectNumberedFromOne(pushesUntil(1, endsTurn));
  EXPECT_EQ(daemon_->finish(), 0) << daemon_->stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ExecutionResumeE2eTest,
    ::testing::Values(ResumeCase{"agent_offers_neither_load_nor_resume", "sdk-session-7"},
                      ResumeCase{"padded_id", " sdk-session-7"}, ResumeCase{"control_character", "sdk\x01" "session"},
                      ResumeCase{"too_long", std::string(513, 's')}),
    CaseName{});

}  // namespace
}  // namespace orvex::e2e


