// The agent runtime as a client sees it: the built daemon starts a real ACP
// agent (tests/peers/sdk-agent.mjs, written on the public ACP SDK and run by
// node; backend "fake-acp") for a submitted run with a credential binding,
// and the client drives it over the daemon's standard input and output:
//   - a streamed turn ends the run succeeded with its finalized message, and
//     a subscriber gets every event pushed once, in order;
//   - a permission request waits as an approval; approval.resolve hands the
//     chosen option (or the rejection, or "cancelled") to the agent, and a
//     resolve with a wrong nonce, digest or generation changes nothing; a
//     turn the agent then ends "cancelled" keeps the agent and the run; the
//     session closes whether or not the agent offers session/close;
//   - task.cancel in the middle of a stream, or while the run waits for an
//     approval, reaches the agent and the run ends cancelled; an agent that
//     never confirms a cancel is ended when the confirmation window the
//     daemon was given ends; an agent that exits mid-turn leaves its run
//     lost while the daemon goes on serving;
//   - the agent gets only the allow-listed environment and no descriptor
//     but its three standard streams;
//   - after the daemon is killed, a run bound to a kept terminal is lost when
//     the restart window ends unless it is reattached in time;
//   - an agent that writes a malformed line, a 2 MiB line or a flood of
//     updates is stopped by the bounds and the other runs go on;
//   - the agent's usage updates land in the usage ledger once each, repeats
//     included, and the ledger and the execution diagnostics of the session
//     read the same after the daemon is killed and restarted.
// Every store left behind passes the independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/live_daemon.h"
#include "tests/support/request_line.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using ::orvex::e2e::PrintTo;

// Longest wait for anything the daemon or the agent must do; a failure,
// never a pace.
constexpr std::chrono::seconds kMustHappen{90};
// How often a waiting test looks at the state again.
constexpr std::chrono::milliseconds kPollEvery{20};
// The restart reconciliation window the restarted daemons are given: short,
// so that the test does not sit out the default, yet long enough for a
// loaded machine to restart a daemon and reattach its terminal within it.
constexpr std::chrono::milliseconds kRestartWindow{5'000};
// The window a daemon keeps when its environment does not set one.
constexpr std::chrono::milliseconds kDefaultRestartWindow{30'000};

const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));
const fs::path kSdkAgent = kPeers / "sdk-agent.mjs";
constexpr std::string_view kTerminal = "0123456789abcdef0123456789abcdef";

std::string idOf(int n) { return numberedId(static_cast<std::uint64_t>(n)); }
std::string quoted(std::string_view text) { return json::serialize(json::Value::string(std::string(text))); }

// --- one run with its agent ------------------------------------------------

// The ids of the n-th run a test starts: its task, workspace, binding,
// runtime session and process instance.
struct AgentRun {
  int n = 0;
  std::string runId = {};  // from task.submit
  std::string taskId() const { return idOf(n); }
  std::string workspaceId() const { return idOf(1000 + n); }
  std::string bindingId() const { return idOf(900 + n); }
  std::string sessionId() const { return idOf(2000 + n); }
  std::string processId() const { return idOf(3000 + n); }
};

struct StartOptions {
  std::string environment = "[]";  // the `environment` member of runtime.acp.start
  bool terminalBound = false;      // submitted with a kept terminal
};

std::string submitParams(const AgentRun& run, bool terminalBound) {
  return R"("idempotency_key":"k)" + std::to_string(run.n) + R"(","task":{"id":")" + run.taskId() +
         R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"t","workspace_id":")" +
         run.workspaceId() +
         R"(","request":"r","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":600})" +
         (terminalBound ? R"(,"zuza_session_id":")" + std::string(kTerminal) + "\"" : "");
}

// A binding for the run that links it to the runtime session it will start.
std::string bindingParams(const AgentRun& run) {
  return R"("idempotency_key":"b)" + std::to_string(run.n) + R"(","record":{"id":")" + run.bindingId() +
         R"(","dimensions":{"credential_profile_id":")" + idOf(500) +
         R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + idOf(600) +
         R"(","agent_definition_revision":2,"room_id":")" + idOf(700) + R"(","thread_id":")" + idOf(701) +
         R"(","task_id":")" + run.taskId() + R"(","run_id":")" + run.runId + R"(","workspace_id":")" +
         run.workspaceId() + R"(","execution_host_id":")" + std::string(kInstallationId) +
         R"(","runtime_session_link_id":")" + run.sessionId() +
         R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
         R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
         R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
}

std::string startParams(const AgentRun& run, std::string_view cwd, std::string_view prompt,
                        const StartOptions& options) {
  return R"("run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" + run.sessionId() +
         R"(","process_instance_id":")" + run.processId() + R"(","cwd":)" + quoted(cwd) + R"(,"initial_prompt":)" +
         quoted(prompt) + R"(,"environment":)" + options.environment + R"(,"acp_protocol_version":1)";
}

// --- the state as snapshot.get shows it -------------------------------------

struct View {
  json::Value snapshot;

  const json::Value* run(const std::string& id) const { return withField(arrayOf(&snapshot, "runs"), "id", id); }
  std::string runState(const std::string& id) const { return textOf(run(id), "state"); }
  // The run as JSON, for failure messages.
  std::string runText(const std::string& id) const {
    const json::Value* r = run(id);
    return r != nullptr ? json::serialize(*r) : "no run " + id;
  }
  const json::Value* session(const std::string& id) const {
    return withField(arrayOf(&snapshot, "runtime_sessions"), "id", id);
  }
  // The agent's reply for the run: the text of its runtime messages.
  std::string replyText(const std::string& runId) const {
    std::string text;
    for (const json::Value& m : arrayOf(&snapshot, "runtime_messages")) {
      if (textOf(&m, "run_id") == runId) text += textOf(&m, "text");
    }
    return text;
  }
  std::vector<const json::Value*> messages(const std::string& runId) const {
    std::vector<const json::Value*> out;
    for (const json::Value& m : arrayOf(&snapshot, "runtime_messages")) {
      if (textOf(&m, "run_id") == runId) out.push_back(&m);
    }
    return out;
  }
  const json::Value* approvalOf(const std::string& runId) const {
    return withField(arrayOf(&snapshot, "approvals"), "run_id", runId);
  }
};

bool isTerminalRunState(std::string_view state) {
  for (std::string_view t : {"succeeded", "failed", "cancelled", "interrupted", "timed_out", "rejected", "lost"}) {
    if (state == t) return true;
  }
  return false;
}

// --- the fixture -------------------------------------------------------------

class AgentRuntimeE2eTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    ASSERT_TRUE(fs::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk"))
        << "the SDK agent's node packages are missing: run scripts/setup";
    node_ = findProgram("node");
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
  }

  // The environment the daemon runs with: what the agent may inherit from
  // it, and variables that must never reach the agent.
  std::vector<std::string> daemonEnvironment() const {
    const fs::path nodeDir = fs::path(node_).parent_path();
    return {"PATH=" + nodeDir.string() + ":/usr/bin:/bin",
            "HOME=" + root().string(),
            "LANG=C.UTF-8",
            "OPENAI_API_KEY=sk-daemon-only-0123456789",
            "ORVEX_TEST_SECRET_TOKEN=daemon-secret-token",
            "AWS_SECRET_ACCESS_KEY=daemon-aws-secret",
            "LD_LIBRARY_PATH=/nonexistent/daemon-only"};
  }

  // The daemon on `stateDir` (under the root) with `agent` as its ACP
  // executable; its standard error goes to <stateDir>.stderr.
  // `settings` are added to its environment.
  std::unique_ptr<LiveDaemon> startDaemon(const std::string& stateDir = "s", const fs::path& agent = kSdkAgent,
                                          const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args = serveArgs((root() / stateDir).string());
    args.insert(args.end(), {"--acp-executable", agent.string(), "--acp-backend", "fake-acp"});
    LiveDaemonOptions options = liveDaemonOptions(std::move(args), root() / (stateDir + ".stderr"));
    options.environment = daemonEnvironment();
    options.environment->insert(options.environment->end(), settings.begin(), settings.end());
    options.mustAnswerWithin = kMustHappen;
    return std::make_unique<LiveDaemon>(std::move(options));
  }

  // A shell script that records the descriptors it was started with (in
  // agent-fds.<pid> beside itself), then becomes the SDK agent.
  fs::path writeDescriptorRecordingAgent() {
    const fs::path script = root() / "recording-agent";
    const std::string listing = "'" + (root() / "agent-fds.").string() + "'$$";
    const std::string agent = "'" + node_ + "' '" + kSdkAgent.string() + "'";
    writeFile(script, "#!/bin/sh\n(ls -l /proc/$$/fd) > " + listing + " 2>&1\nexec " + agent + "\n", 0755);
    return script;
  }

  // The SDK agent started so that it does not offer session/close.
  fs::path writeAgentWithoutSessionClose() {
    const fs::path script = root() / "agent-without-session-close";
    writeFile(script, "#!/bin/sh\nexec '" + node_ + "' '" + kSdkAgent.string() + "' --no-session-close\n", 0755);
    return script;
  }

  // Submits the n-th task, binds a credential to its run and starts the agent
  // with `prompt`; the answer of runtime.acp.start.
  Line startAgent(LiveDaemon& daemon, AgentRun& run, std::string_view prompt, const StartOptions& options = {}) {
    const json::Value submitted = daemon.resultOf("task.submit", submitParams(run, options.terminalBound));
    run.runId = textOf(submitted.find("run"), "id");
    EXPECT_FALSE(run.runId.empty());
    daemon.resultOf("credential_binding.apply", bindingParams(run));
    return daemon.call("runtime.acp.start", startParams(run, root().string(), prompt, options));
  }
  void startAgentOk(LiveDaemon& daemon, AgentRun& run, std::string_view prompt, const StartOptions& options = {}) {
    const Line started = startAgent(daemon, run, prompt, options);
    ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon.stderrText();
  }

  static View view(LiveDaemon& daemon) { return View{daemon.resultOf("snapshot.get", "")}; }

  // Looks at the state until `done` holds; fails the test (with the last
  // view in the message) if it never does.
  static View waitFor(LiveDaemon& daemon, const std::function<bool(const View&)>& done, std::string_view what,
                      std::chrono::milliseconds limit = kMustHappen) {
    const auto deadline = Clock::now() + limit;
    View v = view(daemon);
    while (!done(v)) {
      if (Clock::now() >= deadline || v.snapshot.isNull()) {
        ADD_FAILURE() << "never happened: " << what << "\nlast snapshot: " << json::serialize(v.snapshot)
                      << "\nthe daemon's standard error:\n"
                      << daemon.stderrText();
        return v;
      }
      std::this_thread::sleep_for(kPollEvery);
      v = view(daemon);
    }
    return v;
  }
  static View waitForRunEnd(LiveDaemon& daemon, const AgentRun& run) {
    return waitFor(
        daemon, [&](const View& v) { return isTerminalRunState(v.runState(run.runId)); }, "run " + run.runId + " ends");
  }

  std::string node_;
};

// --- a streamed turn -----------------------------------------------------------

TEST_F(AgentRuntimeE2eTest, StreamedTurnSucceedsWithItsFinalMessageAndEveryEventPushedInOrder) {
  constexpr int kChunks = 40;
  auto daemon = startDaemon();
  const json::Value subscribed = daemon->resultOf("events.subscribe", R"("after_cursor":0)");
  ASSERT_FALSE(subscribed.isNull());

  AgentRun run{1};
  const Line started = startAgent(*daemon, run, "stream:" + std::to_string(kChunks));
  ASSERT_NE(started.result(), nullptr) << started.text << "\n" << daemon->stderrText();
  const json::Value* session = started.result()->find("session");
  EXPECT_EQ(textOf(session, "id"), run.sessionId());
  EXPECT_EQ(textOf(session, "run_id"), run.runId);
  EXPECT_EQ(textOf(session, "backend_id"), "fake-acp");
  EXPECT_EQ(textOf(session, "backend_session_id"), "sdk-session-1");
  EXPECT_EQ(numberOf(session, "negotiated_protocol_version"), "1");

  const View end = waitForRunEnd(*daemon, run);
  ASSERT_EQ(end.runState(run.runId), "succeeded") << end.runText(run.runId);
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += std::to_string(i) + ";";
  const auto messages = end.messages(run.runId);
  ASSERT_EQ(messages.size(), 1u) << "one reply, streamed into one message";
  EXPECT_EQ(textOf(messages[0], "text"), expected);
  EXPECT_TRUE(flagOf(messages[0], "finalized"));
  EXPECT_EQ(textOf(end.session(run.sessionId()), "state"), "idle");

  // Every event reached the subscriber once, in sequence order; the run's
  // states come in the order it went through them, and the message only grew.
  daemon->drain(std::chrono::milliseconds(300));
  const std::uint64_t current = std::stoull(numberOf(&end.snapshot, "next_event_cursor"));
  std::uint64_t pushed = 0;
  std::vector<std::string> runStates;
  std::string lastText;
  for (const Line& frame : daemon->frames()) {
    if (frame.method() == "events/keepalive") continue;
    ASSERT_EQ(frame.method(), "events/push") << frame.text;
    const json::Value* event = frame.params()->find("event");
    EXPECT_EQ(numberOf(event, "sequence"), std::to_string(++pushed));
    for (const json::Value& change : arrayOf(event, "changes")) {
      if (const json::Value* r = change.find("run_upsert"); r != nullptr && textOf(r, "id") == run.runId) {
        if (runStates.empty() || runStates.back() != textOf(r, "state")) runStates.push_back(textOf(r, "state"));
      }
      if (const json::Value* m = change.find("runtime_message_upsert"); m != nullptr) {
        const std::string text = textOf(m, "text");
        EXPECT_EQ(text.substr(0, lastText.size()), lastText) << "a pushed message only grows";
        lastText = text;
      }
    }
  }
  EXPECT_GE(pushed, current) << "every event up to the snapshot's cursor was pushed";
  EXPECT_EQ(lastText, expected);
  ASSERT_FALSE(runStates.empty());
  EXPECT_EQ(runStates.back(), "succeeded");
  const auto position = [&](std::string_view s) { return std::find(runStates.begin(), runStates.end(), s); };
  EXPECT_LT(position("starting"), position("working")) << ::testing::PrintToString(runStates);
  EXPECT_LT(position("working"), position("succeeded")) << ::testing::PrintToString(runStates);

  // Closing the session of the succeeded run.
  const Line closed =
      daemon->call("runtime.acp.close", R"("run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" +
                                            run.sessionId() + "\"");
  ASSERT_NE(closed.result(), nullptr) << closed.text;
  EXPECT_EQ(textOf(closed.result()->find("session"), "state"), "closed");
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

// --- permission requests ---------------------------------------------------------

struct PermissionCase {
  const char* name;
  const char* decision;
  const char* prompt;        // "ask" ends a cancelled turn "cancelled", "ask:end_turn" with end_turn
  bool agentClosesSessions;  // the agent offers session/close
  const char* reply;         // what the agent reports it was answered, and did next
  const char* runAfterTurn;  // the run's state once the agent ended its turn
};

class PermissionE2eTest : public AgentRuntimeE2eTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionE2eTest, ResolutionReachesTheWaitingAgentAndAWrongBindingChangesNothing) {
  auto daemon = GetParam().agentClosesSessions ? startDaemon() : startDaemon("s", writeAgentWithoutSessionClose());
  AgentRun run{1};
  startAgentOk(*daemon, run, GetParam().prompt);
  const View waiting = waitFor(
      *daemon, [&](const View& v) { return v.approvalOf(run.runId) != nullptr; }, "an approval is requested");
  const json::Value* approval = waiting.approvalOf(run.runId);
  ASSERT_NE(approval, nullptr);
  EXPECT_EQ(textOf(approval, "decision"), "pending");
  EXPECT_EQ(textOf(approval, "action_kind"), "external_mutation");
  EXPECT_EQ(textOf(approval->find("runtime_delivery"), "state"), "awaiting_decision");
  EXPECT_EQ(waiting.runState(run.runId), "waiting_for_approval");
  EXPECT_EQ(textOf(waiting.session(run.sessionId()), "state"), "requires_action");

  const std::string id = textOf(approval, "id");
  const std::string nonce = textOf(approval, "nonce");
  const std::string digest = textOf(approval, "payload_digest");
  const auto resolve = [&](std::string_view decision, std::string_view n, std::string_view generation,
                           std::string_view d) {
    return daemon->call("approval.resolve", R"("approval_id":")" + id + R"(","decision":")" + std::string(decision) +
                                                R"(","actor":"reviewer","nonce":")" + std::string(n) +
                                                R"(","run_generation":)" + std::string(generation) +
                                                R"(,"payload_digest":")" + std::string(d) + "\"");
  };
  std::string otherNonce = nonce;
  otherNonce.back() = otherNonce.back() == '0' ? '1' : '0';
  std::string otherDigest = digest;
  otherDigest.back() = otherDigest.back() == '0' ? '1' : '0';
  EXPECT_EQ(resolve("approved", otherNonce, "1", digest).errorCode(), "approval_binding_mismatch");
  EXPECT_EQ(resolve("approved", nonce, "1", otherDigest).errorCode(), "approval_binding_mismatch");
  EXPECT_EQ(resolve("approved", nonce, "2", digest).errorCode(), "approval_binding_mismatch");
  const View unchanged = view(*daemon);
  ASSERT_NE(unchanged.approvalOf(run.runId), nullptr);
  EXPECT_EQ(json::serialize(*unchanged.approvalOf(run.runId)), json::serialize(*approval)) << "nothing changed";
  EXPECT_EQ(unchanged.runState(run.runId), "waiting_for_approval");

  const Line resolved = resolve(GetParam().decision, nonce, "1", digest);
  ASSERT_NE(resolved.result(), nullptr) << resolved.text;
  const json::Value* answered = resolved.result()->find("approval");
  ASSERT_NE(answered, nullptr) << resolved.text;
  EXPECT_EQ(textOf(answered, "decision"), GetParam().decision);
  EXPECT_EQ(textOf(answered, "actor"), "reviewer");
  EXPECT_EQ(textOf(answered->find("runtime_delivery"), "state"), "delivered") << "handed to the agent at once";
  EXPECT_FALSE(numberOf(answered, "consumed_at_ms").empty());
  EXPECT_EQ(resolve(GetParam().decision, nonce, "1", digest).errorCode(), "approval_consumed");

  // A turn the agent ended "cancelled" after a declined permission is no
  // fault: the agent is kept, its session idle, and the run goes on until
  // the client ends it.
  const View turnEnd = waitFor(
      *daemon, [&](const View& v) { return textOf(v.session(run.sessionId()), "state") == "idle"; },
      "the agent ends its turn");
  EXPECT_EQ(turnEnd.runState(run.runId), GetParam().runAfterTurn) << turnEnd.runText(run.runId);
  EXPECT_EQ(turnEnd.replyText(run.runId), GetParam().reply);
  if (!isTerminalRunState(turnEnd.runState(run.runId))) {
    const Line cancelled = daemon->call("task.cancel", R"("task_id":")" + run.taskId() + R"(","reason":"done")");
    ASSERT_NE(cancelled.result(), nullptr) << cancelled.text;
    EXPECT_EQ(waitForRunEnd(*daemon, run).runState(run.runId), "cancelled");
  }

  // Closing the session succeeds whether or not the agent offers session/close.
  const Line closed =
      daemon->call("runtime.acp.close", R"("run_id":")" + run.runId + R"(","run_generation":1,"runtime_session_id":")" +
                                            run.sessionId() + "\"");
  ASSERT_NE(closed.result(), nullptr) << closed.text << "\n" << daemon->stderrText();
  EXPECT_EQ(textOf(closed.result()->find("session"), "state"), "closed");
  const View end = view(*daemon);
  EXPECT_EQ(textOf(end.session(run.sessionId()), "state"), "closed");
  EXPECT_NE(end.runState(run.runId), "lost");
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, PermissionE2eTest,
    ::testing::Values(
        PermissionCase{"approved", "approved", "ask", true, "outcome:selected:allow then:done", "succeeded"},
        PermissionCase{"approved_by_an_agent_without_session_close", "approved", "ask", false,
                       "outcome:selected:allow then:done", "succeeded"},
        PermissionCase{"denied", "denied", "ask", true, "outcome:selected:reject", "succeeded"},
        PermissionCase{"cancelled_ending_the_turn_cancelled", "cancelled", "ask", true, "outcome:cancelled", "working"},
        PermissionCase{"cancelled_ending_the_turn_normally", "cancelled", "ask:end_turn", false, "outcome:cancelled",
                       "succeeded"},
        PermissionCase{"expired_ending_the_turn_cancelled", "expired", "ask", false, "outcome:cancelled", "working"},
        PermissionCase{"expired_ending_the_turn_normally", "expired", "ask:end_turn", true, "outcome:cancelled",
                       "succeeded"}),
    CaseName{});

// --- cancellation and loss ---------------------------------------------------------

struct CancelCase {
  const char* name;
  const char* prompt;
  bool approval;  // the run waits for an approval when it is cancelled
};

class CancelE2eTest : public AgentRuntimeE2eTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelE2eTest, TaskCancelReachesTheAgentAndTheRunEndsCancelled) {
  auto daemon = startDaemon();
  AgentRun run{1};
  startAgentOk(*daemon, run, GetParam().prompt);
  if (GetParam().approval) {
    waitFor(
        *daemon, [&](const View& v) { return v.runState(run.runId) == "waiting_for_approval"; },
        "the run waits for its approval");
  } else {
    waitFor(
        *daemon, [&](const View& v) { return v.replyText(run.runId).size() >= 10; }, "the stream is under way");
  }
  const Line cancelled =
      daemon->call("task.cancel", R"("task_id":")" + run.taskId() + R"(","reason":"changed my mind")");
  ASSERT_NE(cancelled.result(), nullptr) << cancelled.text;

  const View end = waitForRunEnd(*daemon, run);
  EXPECT_EQ(end.runState(run.runId), "cancelled") << end.runText(run.runId);
  const json::Value* session = end.session(run.sessionId());
  EXPECT_TRUE(flagOf(session, "cancellation_requested"));
  EXPECT_TRUE(flagOf(session, "cancellation_confirmed")) << "the agent answered the cancel";
  EXPECT_EQ(end.replyText(run.runId).find("late"), std::string::npos) << "nothing of the cancelled turn is kept";
  if (GetParam().approval) {
    // The request the agent waited on was answered by the cancel: its
    // approval can no longer be decided.
    const json::Value* approval = end.approvalOf(run.runId);
    EXPECT_EQ(textOf(approval, "decision"), "expired");
    EXPECT_EQ(textOf(approval ? approval->find("runtime_delivery") : nullptr, "state"), "expired");
  }
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

INSTANTIATE_TEST_SUITE_P(Turns, CancelE2eTest,
                         ::testing::Values(CancelCase{"long_stream", "drip:20", false},
                                           // Chunks the agent still sends after the cancel are dropped.
                                           CancelCase{"stream_with_a_late_chunk", "drip:20:late", false},
                                           CancelCase{"waiting_for_approval", "ask", true}),
                         CaseName{});

// An agent that never confirms a cancel is ended when the confirmation
// window ends: the window the daemon was given, not the default one.
TEST_F(AgentRuntimeE2eTest, AnAgentThatNeverConfirmsACancelIsEndedWhenTheWindowSetEnds) {
  constexpr std::chrono::milliseconds kWindow{1'500};
  constexpr std::chrono::milliseconds kDefaultWindow{30'000};
  auto daemon =
      startDaemon("s", kSdkAgent, {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=" + std::to_string(kWindow.count())});
  AgentRun run{1};
  startAgentOk(*daemon, run, "deaf");
  waitFor(
      *daemon, [&](const View& v) { return v.runState(run.runId) == "working"; }, "the run works");
  const auto sent = Clock::now();
  const Line cancelled = daemon->call("task.cancel", R"("task_id":")" + run.taskId() + R"(","reason":"stop")");
  ASSERT_NE(cancelled.result(), nullptr) << cancelled.text;

  const View end = waitFor(
      *daemon, [&](const View& v) { return textOf(v.session(run.sessionId()), "state") == "lost"; },
      "the unconfirmed cancel ends the agent");
  EXPECT_GE(Clock::now() - sent, kWindow) << "not before the window ends";
  EXPECT_LT(Clock::now() - sent, kDefaultWindow) << "the window set, not the default";
  const json::Value* session = end.session(run.sessionId());
  EXPECT_TRUE(flagOf(session, "cancellation_requested"));
  EXPECT_FALSE(flagOf(session, "cancellation_confirmed"));
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

TEST_F(AgentRuntimeE2eTest, AnAgentExitingMidTurnLeavesItsRunLostAndTheDaemonServing) {
  auto daemon = startDaemon();
  AgentRun run{1};
  startAgentOk(*daemon, run, "exit");
  const View end = waitForRunEnd(*daemon, run);
  EXPECT_EQ(end.runState(run.runId), "lost");
  EXPECT_EQ(textOf(end.run(run.runId), "result_summary"), "ACP runtime process lost");
  EXPECT_EQ(textOf(end.session(run.sessionId()), "state"), "lost");

  // The daemon goes on: it answers and runs the next agent to its end.
  EXPECT_EQ(daemon->call("status.get", "").errorCode(), "ok");
  AgentRun next{2};
  startAgentOk(*daemon, next, "say:still here");
  const View after = waitForRunEnd(*daemon, next);
  EXPECT_EQ(after.runState(next.runId), "succeeded");
  EXPECT_EQ(after.replyText(next.runId), "still here");
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

// --- what the agent inherits -------------------------------------------------------

TEST_F(AgentRuntimeE2eTest, TheAgentSeesOnlyTheAllowListedEnvironment) {
  constexpr std::string_view kRequestedSecret = "sk-requested-secret-5f1e2d";
  auto daemon = startDaemon();
  // A name outside the allow-list is refused before any process starts.
  AgentRun refused{1};
  const Line refusal =
      startAgent(*daemon, refused, "env", {.environment = R"([{"name":"LD_PRELOAD","value":"/tmp/x.so"}])"});
  EXPECT_EQ(refusal.errorCode(), "runtime_failure") << refusal.text;

  AgentRun run{2};
  startAgentOk(*daemon, run, "env",
               {.environment = R"([{"name":"ANTHROPIC_API_KEY","value":")" + std::string(kRequestedSecret) + "\"}]"});
  const View end = waitForRunEnd(*daemon, run);
  ASSERT_EQ(end.runState(run.runId), "succeeded");
  // The base variables the daemon has, and what the client asked for;
  // nothing else of the daemon's environment.
  EXPECT_EQ(end.replyText(run.runId), "env:ANTHROPIC_API_KEY,HOME,LANG,PATH");

  // The requested secret is kept nowhere.
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  for (const char* file : {"journal.log", "snapshot.json"}) {
    EXPECT_EQ(readFile(root() / "s" / file).find(kRequestedSecret), std::string::npos) << file;
  }
  EXPECT_EQ(daemon->stderrText().find(kRequestedSecret), std::string::npos);
  for (const Line& frame : daemon->frames()) EXPECT_EQ(frame.text.find(kRequestedSecret), std::string::npos);
  expectValidStore(root() / "s");
}

// The descriptors a recording agent was started with, from its listing; the
// script's own descriptor (the shell reading it) is left out.
std::map<int, std::string> inheritedDescriptors(const std::string& listing, const fs::path& script) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto nameStart = line.rfind(' ', arrow - 1) + 1;
    const std::string target = line.substr(arrow + 4);
    if (target == script.string()) continue;
    fds[std::stoi(line.substr(nameStart, arrow - nameStart))] = target;
  }
  return fds;
}

TEST_F(AgentRuntimeE2eTest, AnAgentHoldsNoDescriptorButItsThreeStandardStreams) {
  const fs::path agent = writeDescriptorRecordingAgent();
  auto daemon = startDaemon("s", agent);
  // A subscriber and a first agent that keeps running: the daemon holds its
  // store, its own pipes and the first agent's pipes when the second starts.
  daemon->resultOf("events.subscribe", R"("after_cursor":0)");
  AgentRun first{1};
  startAgentOk(*daemon, first, "hang");
  AgentRun second{2};
  startAgentOk(*daemon, second, "say:ok");
  EXPECT_EQ(waitForRunEnd(*daemon, second).runState(second.runId), "succeeded");

  std::vector<fs::path> listings;
  for (const auto& entry : fs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("agent-fds.")) listings.push_back(entry.path());
  }
  ASSERT_EQ(listings.size(), 2u) << "one listing per agent started";
  for (const fs::path& listing : listings) {
    const std::string text = readFile(listing);
    const auto fds = inheritedDescriptors(text, agent);
    std::set<int> numbers;
    for (const auto& [fd, target] : fds) numbers.insert(fd);
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << text;
    EXPECT_TRUE(fds.contains(0) && fds.at(0).starts_with("pipe:")) << text;
    EXPECT_TRUE(fds.contains(1) && fds.at(1).starts_with("pipe:")) << text;
  }
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
}

// --- restart with a terminal-bound run ----------------------------------------------

TEST_F(AgentRuntimeE2eTest, AfterAKillATerminalBoundRunIsLostWhenTheWindowEndsUnlessReattached) {
  // Two daemons, each with one working terminal-bound run, both killed.
  AgentRun run{1};
  for (const char* dir : {"left", "reattached"}) {
    auto daemon = startDaemon(dir);
    startAgentOk(*daemon, run, "hang", {.terminalBound = true});
    waitFor(
        *daemon, [&](const View& v) { return v.runState(run.runId) == "working"; }, "the run works");
    daemon->kill();
  }
  // Both restart; only one of them hears from its terminal in time.
  const std::vector<std::string> window = {"ORVEX_DIVIDA_RESTART_WINDOW_MS=" + std::to_string(kRestartWindow.count())};
  const auto restarted = Clock::now();
  auto left = startDaemon("left", kSdkAgent, window);
  auto reattached = startDaemon("reattached", kSdkAgent, window);
  for (LiveDaemon* d : {left.get(), reattached.get()}) {
    EXPECT_EQ(view(*d).runState(run.runId), "reconciling");
  }
  const Line reattach = reattached->call(
      "run.reattach", R"("run_id":")" + run.runId + R"(","zuza_session_id":")" + std::string(kTerminal) + "\"");
  ASSERT_NE(reattach.result(), nullptr) << reattach.text;
  EXPECT_EQ(textOf(reattach.result()->find("run"), "state"), "working");

  const View lost = waitFor(
      *left, [&](const View& v) { return v.runState(run.runId) != "reconciling"; }, "the window ends",
      kRestartWindow + kMustHappen);
  EXPECT_GE(Clock::now() - restarted, kRestartWindow - std::chrono::seconds(2)) << "not before the window ends";
  EXPECT_LT(Clock::now() - restarted, kDefaultRestartWindow) << "the window set, not the default";
  EXPECT_EQ(lost.runState(run.runId), "lost");

  // The reattached run goes on past the window, and completes.
  const View goingOn = view(*reattached);
  EXPECT_EQ(goingOn.runState(run.runId), "working");
  const Line completed = reattached->call(
      "run.complete", R"("run_id":")" + run.runId + R"(","zuza_session_id":")" + std::string(kTerminal) +
                          R"(","outcome":"succeeded","summary":"done after the restart")");
  EXPECT_EQ(textOf(completed.result() ? completed.result()->find("run") : nullptr, "state"), "succeeded")
      << completed.text;
  for (auto* d : {left.get(), reattached.get()}) EXPECT_EQ(d->finish(), 0) << d->stderrText();
  expectValidStore(root() / "left");
  expectValidStore(root() / "reattached");
}

// --- misbehaving agents ----------------------------------------------------------------

struct MisbehaviourCase {
  const char* name;
  const char* prompt;
  const char* outcome;  // the misbehaving run's end
  const char* summary;  // and its result summary
};

class MisbehavingAgentE2eTest : public AgentRuntimeE2eTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(MisbehavingAgentE2eTest, TheBoundsStopItAndTheOtherRunsGoOn) {
  auto daemon = startDaemon();
  // A well-behaved agent works while the other misbehaves.
  AgentRun steady{1};
  startAgentOk(*daemon, steady, "drip:50");
  AgentRun bad{2};
  startAgentOk(*daemon, bad, GetParam().prompt);
  const View end = waitForRunEnd(*daemon, bad);
  EXPECT_EQ(end.runState(bad.runId), GetParam().outcome) << end.runText(bad.runId);
  EXPECT_EQ(textOf(end.run(bad.runId), "result_summary"), GetParam().summary);

  // The steady agent still streams, still answers its cancel, and a new
  // agent runs to its end.
  const std::size_t before = end.replyText(steady.runId).size();
  EXPECT_EQ(end.runState(steady.runId), "working") << end.runText(steady.runId);
  waitFor(
      *daemon, [&](const View& v) { return v.replyText(steady.runId).size() > before; }, "the steady agent streams on");
  ASSERT_NE(daemon->call("task.cancel", R"("task_id":")" + steady.taskId() + R"(","reason":"done")").result(), nullptr);
  EXPECT_EQ(waitForRunEnd(*daemon, steady).runState(steady.runId), "cancelled");
  AgentRun after{3};
  startAgentOk(*daemon, after, "say:fine");
  EXPECT_EQ(waitForRunEnd(*daemon, after).runState(after.runId), "succeeded");
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
  expectValidStore(root() / "s");
}

INSTANTIATE_TEST_SUITE_P(
    Agents, MisbehavingAgentE2eTest,
    ::testing::Values(MisbehaviourCase{"malformed_line", "garbage", "lost", "ACP runtime process lost"},
                      MisbehaviourCase{"two_mib_line", "bigline", "lost", "ACP runtime process lost"},
                      // More than the agent's pipe holds: it waits on its writes.
                      MisbehaviourCase{"flood_of_updates", "flood:300", "succeeded", "ACP runtime observation"}),
    CaseName{});

// Every chunk an agent streams is a commit of the whole state, and the
// stream's own events grow that state; once a chunk costs more than the
// service tick's pass budget, the agents after it in the pool must still get
// their turn.
TEST_F(AgentRuntimeE2eTest, AStreamingAgentDoesNotHoldBackAnotherAgentsTurn) {
  constexpr std::size_t kLateInStream = 700;  // reply bytes: the state is large by then
  auto daemon = startDaemon();
  AgentRun streaming{1};
  startAgentOk(*daemon, streaming, "drip:1");
  waitFor(
      *daemon, [&](const View& v) { return v.replyText(streaming.runId).size() >= kLateInStream; },
      "the stream is well under way");
  AgentRun quick{2};
  startAgentOk(*daemon, quick, "say:my turn");
  const View quickEnd = waitForRunEnd(*daemon, quick);
  EXPECT_EQ(quickEnd.runState(quick.runId), "succeeded");
  EXPECT_EQ(quickEnd.runState(streaming.runId), "working");
  ASSERT_NE(daemon->call("task.cancel", R"("task_id":")" + streaming.taskId() + R"(","reason":"done")").result(),
            nullptr);
  const View streamEnd = waitForRunEnd(*daemon, streaming);
  EXPECT_EQ(streamEnd.runState(streaming.runId), "cancelled") << streamEnd.runText(streaming.runId);
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
}

// A reply longer than a runtime message holds keeps the first 16 KiB and
// the run goes on to its end: the length of an answer is not a fault.
TEST_F(AgentRuntimeE2eTest, AReplyLongerThanAMessageHoldsKeepsItsStartAndSucceeds) {
  auto daemon = startDaemon();
  AgentRun run{1};
  startAgentOk(*daemon, run, "stream:5000");
  const View end = waitForRunEnd(*daemon, run);
  EXPECT_EQ(end.runState(run.runId), "succeeded") << end.runText(run.runId);
  const std::string reply = end.replyText(run.runId);
  EXPECT_LE(reply.size(), 16'384u);
  EXPECT_EQ(reply.substr(0, 12), "0;1;2;3;4;5;");
  EXPECT_EQ(daemon->finish(), 0) << daemon->stderrText();
}

// --- usage and execution diagnostics --------------------------------------------

TEST_F(AgentRuntimeE2eTest, AgentUsageLandsOnceAndTheLedgerAndDiagnosticsReadTheSameAfterAKill) {
  AgentRun run{1};
  std::string ledger;
  std::string diagnostics;
  {
    auto daemon = startDaemon();
    // The second update repeats the first: the same figures from the same process.
    startAgentOk(*daemon, run, "usage:300/1000,300/1000,450/1000");
    const View end = waitForRunEnd(*daemon, run);
    ASSERT_EQ(end.runState(run.runId), "succeeded") << end.runText(run.runId);
    const Line closed = daemon->call("runtime.acp.close", R"("run_id":")" + run.runId +
                                                              R"(","run_generation":1,"runtime_session_id":")" +
                                                              run.sessionId() + "\"");
    ASSERT_NE(closed.result(), nullptr) << closed.text;

    const json::Value usage = daemon->resultOf("usage.query", "");
    EXPECT_EQ(numberOf(&usage, "current_cursor"), "2") << json::serialize(usage);
    const auto& records = arrayOf(&usage, "records");
    ASSERT_EQ(records.size(), 2u) << json::serialize(usage);
    // Each update's event id: SHA-256 of the session id, the process id and
    // each figure as 0x01 and 8 bytes little-endian (python3 hashlib).
    const std::vector<std::string> eventIds = {"3fc5025de43d056663b25697eba9a25800d50863526b497354b3828df648cf7a",
                                               "5721860b0f4f9717761ac039e065aa663657230f88138d45246a618abb86e1a2"};
    const std::vector<std::string> used = {"300", "450"};
    for (std::size_t i = 0; i < records.size(); ++i) {
      const json::Value& r = records[i];
      EXPECT_EQ(numberOf(&r, "ledger_sequence"), std::to_string(i + 1));
      EXPECT_EQ(textOf(&r, "measurement_kind"), "acp_reported");
      EXPECT_EQ(textOf(&r, "credential_binding_id"), run.bindingId());
      EXPECT_EQ(textOf(r.find("source"), "event_id"), eventIds[i]);
      EXPECT_EQ(textOf(r.find("source"), "update_mode"), "cumulative");
      // The window figures are gauges: the delta is the reading itself.
      EXPECT_EQ(numberOf(r.find("delta"), "context_used_tokens"), used[i]);
      EXPECT_EQ(numberOf(r.find("delta"), "context_size_tokens"), "1000");
    }
    ledger = json::serialize(usage);

    const json::Value listed = daemon->resultOf("runtime.diagnostics.list", "");
    const auto& diagnosed = arrayOf(&listed, "records");
    ASSERT_EQ(diagnosed.size(), 2u) << json::serialize(listed);
    EXPECT_EQ(textOf(&diagnosed[0], "reason"), "process_started");
    EXPECT_EQ(numberOf(&diagnosed[0], "cursor"), "1");
    EXPECT_EQ(textOf(&diagnosed[1], "reason"), "process_closed");
    EXPECT_EQ(numberOf(&diagnosed[1], "cursor"), "2");
    EXPECT_EQ(numberOf(&listed, "current_cursor"), "2");
    EXPECT_FALSE(flagOf(&listed, "has_more"));
    EXPECT_EQ(diagnosed[0].find("correlation")->find("execution_source_id"), nullptr);
    diagnostics = json::serialize(listed);
    daemon->kill();
  }
  auto restarted = startDaemon();
  EXPECT_EQ(json::serialize(restarted->resultOf("usage.query", "")), ledger);
  EXPECT_EQ(json::serialize(restarted->resultOf("runtime.diagnostics.list", "")), diagnostics);
  EXPECT_EQ(restarted->finish(), 0) << restarted->stderrText();
  expectValidStore(root() / "s");
}

}  // namespace
}  // namespace orvex::e2e
