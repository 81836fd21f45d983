/*
 * Tests the ACP request builders and senders, covering the exact JSON-RPC text each builder writes
 * for protocol versions 1 and 2 and the checks each sender makes against a ProcessClient before it
 * writes anything. The RecordingAgent fixture starts a shell agent that copies every line it
 * receives into a temporary file and never replies. Tests set capabilities and sessions on the
 * client directly, then read the file back to see what was sent. Response and cancellation
 * timeouts are driven by a SteppingClockIo, whose clock the test can push forward.
 */
#include "divida/runtime/acp_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "divida/runtime/testing/acp_test_support.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

// Shared MCP configuration for the session/new cases. Its third field is 64 characters long; a
// test below shows that the shorter value "short" is refused with
// InvalidOrchestrationMcpCapability.
const OrchestrationMcpConfig kMcp{"/opt/orvex/bin/orvex-mcp", "/run/orvex.sock", std::string(64, 'a'), "/tok"};

// Each builder's output is compared byte for byte, so member order and escaping are part of the
// contract. For example, version 1 initialize sends clientCapabilities and clientInfo, while
// version 2 sends capabilities and an info object that includes a title.
TEST(AcpLines, MembersInTheirFixedOrder) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The env array expected for kMcp lists the capability first and the socket path second, each as
  // a name/value pair.
  const std::string env =
      R"("env":[{"name":"ORVEX_AGENT_RUNTIME_CAPABILITY","value":")" + std::string(64, 'a') +
      R"("},{"name":"ORVEX_AGENT_RUNTIME_SOCKET_PATH","value":"/run/orvex.sock"}])";
  // The cases pair up version differences. Version 2 session/new adds "type":"stdio". Resume with
  // replay on adds replayFrom start only under version 2. The prompt flag set to true switches the
  // member name from "prompt" to "content". Cancel is a notification, so it carries no id.
  const std::vector<Case> cases = {
      {acpInitializeLine(1, 1),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":[],"clientInfo":{"name":"orvex-divida","version":"0.2.0"}}})"},
      {acpInitializeLine(1, 2),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2,"capabilities":[],"info":{"name":"orvex-divida","title":"Orvex divida","version":"0.2.0"}}})"},
      {acpSessionNewLine(2, 1, "/w", std::nullopt),
       R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"},
      {acpSessionNewLine(2, 1, "/w", kMcp),
       R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[{"name":"orvex-orchestration","command":"/opt/orvex/bin/orvex-mcp","args":["serve"],)" +
           env + "}]}}"},
      {acpSessionNewLine(2, 2, "/w", kMcp),
       R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[{"type":"stdio","name":"orvex-orchestration","command":"/opt/orvex/bin/orvex-mcp","args":["serve"],)" +
           env + "}]}}"},
      {acpSessionLoadLine(3, "b", "/w"),
       R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{"sessionId":"b","cwd":"/w","mcpServers":[]}})"},
      {acpSessionResumeLine(4, 2, "b", "/w", true, std::nullopt),
       R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{"sessionId":"b","cwd":"/w","mcpServers":[],"replayFrom":{"type":"start"}}})"},
      {acpSessionResumeLine(4, 1, "b", "/w", true, std::nullopt),
       R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{"sessionId":"b","cwd":"/w","mcpServers":[]}})"},
      {acpSessionPromptLine(5, "b", "say \"hi\"\n", false),
       R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"b","prompt":[{"type":"text","text":"say \"hi\"\n"}]}})"},
      {acpSessionPromptLine(5, "b", "go", true),
       R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"b","content":[{"type":"text","text":"go"}]}})"},
      {acpSessionCloseLine(6, "b"), R"({"jsonrpc":"2.0","id":6,"method":"session/close","params":{"sessionId":"b"}})"},
      {acpSessionCancelLine("b"), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"b"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

// Builds a permission request record that has not been answered; the close test shows that such a
// record keeps its session busy.
PermissionRequestRecord pendingPermission(AcpRequestId id, std::string sessionId) {
  PermissionRequestRecord record;
  record.requestId = std::move(id);
  record.backendSessionId = std::move(sessionId);
  return record;
}

// An agent that copies every line it is sent into a file and never answers.
class RecordingAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the file path distinct across concurrent test binaries
    // and across tests.
    out_ = fs::temp_directory_path() / ("acp-requests-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Its standard output stays open (as descriptor 3) but silent.
    client = testing::spawnShellAgent(io, "exec 3>&1; exec cat > '" + out_.string() + "'");
    // Descriptor 3 keeps the agent's output pipe open, so the client sees no end of stream while
    // cat writes only to the file.
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    // Drops the client before removing the recording file.
    client.reset();
    fs::remove(out_);
  }

  // Marks the handshake as done without exchanging any messages, since this agent never answers.
  // It also enables sessions and close, which the senders check.
  void initialized(std::uint8_t version = 1) {
    client->capabilities.initialized = true;
    client->capabilities.protocolVersion = version;
    client->capabilities.sessions = true;
    client->capabilities.close = true;
  }

  // Registers the session, then returns the stored entry so the test can change its fields in
  // place.
  ClientSession& session(const std::string& id, RuntimeSessionState state) {
    EXPECT_TRUE(registerClientSession(*client, id, state).has_value());
    return client->sessions[*findClientSession(client->sessions, id)];
  }

  // Polls up to 500 times at 10 ms intervals, about five seconds in all, until the file holds at
  // least `lines` newlines. On timeout it returns an empty string, so the comparison fails instead
  // of hanging.
  std::string written(std::size_t lines) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::ifstream in(out_, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Real I/O with a clock that tests can step forward, for example through stepNsPerRead.
  testing::SteppingClockIo io;
  std::unique_ptr<ProcessClient> client;

 private:
  fs::path out_;
};

TEST_F(RecordingAgent, InitializeIsSentOnce) {
  // The first initialize takes request id 1 and records the offered version. A second call while
  // the offer is pending is refused, and so is one after the handshake completes. Only one line
  // ever reaches the agent.
  ASSERT_EQ(*acpInitialize(*client, 2), 1);
  EXPECT_TRUE(client->offerMade);
  EXPECT_EQ(client->offeredProtocolVersion, 2);
  EXPECT_EQ(acpInitialize(*client, 2).error(), Error::InitializePending);
  initialized(2);
  EXPECT_EQ(acpInitialize(*client, 2).error(), Error::AlreadyInitialized);
  EXPECT_EQ(written(1), acpInitializeLine(1, 2) + "\n");
}

TEST_F(RecordingAgent, SessionNewChecksLeaveNoPendingRequest) {
  // The refusals come in the order the sender checks them: not initialized, requested version 1
  // against negotiated 2, stdio MCP not supported, a capability that is too short, and a relative
  // working directory.
  EXPECT_EQ(acpSessionNew(*client, 1, "/w", std::nullopt).error(), Error::RuntimeNotInitialized);
  initialized(2);
  EXPECT_EQ(acpSessionNew(*client, 1, "/w", std::nullopt).error(), Error::ProtocolVersionMismatch);
  EXPECT_EQ(acpSessionNew(*client, 2, "/w", kMcp).error(), Error::McpStdioUnsupported);
  auto badMcp = kMcp;
  badMcp.capability = "short";
  EXPECT_EQ(acpSessionNew(*client, 2, "/w", badMcp).error(), Error::InvalidOrchestrationMcpCapability);
  EXPECT_EQ(acpSessionNew(*client, 2, "relative", std::nullopt).error(), Error::InvalidWorkingDirectory);
  EXPECT_TRUE(client->pendingRequests.empty());
  // With mcpStdio enabled the same request goes through and is written with the version 2
  // "type":"stdio" entry.
  client->capabilities.mcpStdio = true;
  ASSERT_EQ(*acpSessionNew(*client, 2, "/w", kMcp), 2);  // the refused request used id 1
  EXPECT_EQ(written(1), acpSessionNewLine(2, 2, "/w", kMcp) + "\n");
  session("one", RuntimeSessionState::Ready);
  // With one session already registered and no multiplexing, a second session/new is refused.
  EXPECT_EQ(acpSessionNew(*client, 2, "/w", std::nullopt).error(), Error::ProcessSessionIsolationRequired);
}

TEST_F(RecordingAgent, PromptNeedsAQuietSessionAndStartsTheTurn) {
  initialized();
  ClientSession& s = session("s", RuntimeSessionState::Closing);
  EXPECT_EQ(sendSessionPrompt(*client, "other", "x").error(), Error::UnknownSession);
  // A prompt containing a NUL byte is refused. Together with the unknown session, the test then
  // confirms that neither refusal left a pending request.
  EXPECT_EQ(sendSessionPrompt(*client, "s", std::string("a\0b", 3)).error(), Error::InvalidPrompt);
  EXPECT_TRUE(client->pendingRequests.empty());
  // Setting the flag first shows that a successful prompt clears it.
  s.cancellationConfirmed = true;
  auto id = sendSessionPrompt(*client, "s", "hello");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(s.openPrompt);
  EXPECT_EQ(s.promptRequestId, *id);
  EXPECT_EQ(s.state, RuntimeSessionState::Running);
  EXPECT_FALSE(s.cancellationConfirmed);
  EXPECT_EQ(sendSessionPrompt(*client, "s", "again").error(), Error::SessionBusy);
  // Clearing openPrompt means each later refusal comes from the session state alone:
  // RequiresAction and Cancelling are busy, and Lost is unavailable.
  s.openPrompt = false;
  for (auto [state, error] : {std::pair{RuntimeSessionState::RequiresAction, Error::SessionBusy},
                              {RuntimeSessionState::Cancelling, Error::SessionBusy},
                              {RuntimeSessionState::Lost, Error::SessionUnavailable}}) {
    s.state = state;
    EXPECT_EQ(sendSessionPrompt(*client, "s", "x").error(), error);
  }
  // Even an Idle session refuses prompts once a close is pending.
  s.state = RuntimeSessionState::Idle;
  s.closeFlag = true;
  EXPECT_EQ(sendSessionPrompt(*client, "s", "x").error(), Error::SessionClosePending);
}

TEST_F(RecordingAgent, CloseWaitsForTheTurnAndItsPermissions) {
  initialized();
  ClientSession& s = session("s", RuntimeSessionState::Running);
  // Close is refused while a turn runs, and also while one of the session's permission requests is
  // unanswered. Success sets closeFlag but leaves the state Idle, and a second close is refused as
  // pending.
  EXPECT_EQ(sendSessionClose(*client, "s").error(), Error::SessionBusy);
  s.state = RuntimeSessionState::Idle;
  client->permissionRequests.push_back(pendingPermission(std::int64_t{4}, "s"));
  EXPECT_EQ(sendSessionClose(*client, "s").error(), Error::SessionBusy);
  client->permissionRequests[0].answered = true;
  ASSERT_TRUE(sendSessionClose(*client, "s").has_value());
  EXPECT_TRUE(s.closeFlag);
  EXPECT_EQ(s.state, RuntimeSessionState::Idle);
  EXPECT_EQ(sendSessionClose(*client, "s").error(), Error::SessionClosePending);
}

TEST_F(RecordingAgent, CancelIsSentOncePerTurnAfterThePermissionAnswers) {
  initialized();
  ClientSession& s = session("s", RuntimeSessionState::RequiresAction);
  // A session waiting on a permission answer is cancelled in two steps. First the open permission
  // request is answered with a cancelled outcome, then session/cancel is sent. The expected text
  // has exactly two lines, so the repeated cancel must write nothing more.
  client->permissionRequests.push_back(pendingPermission(std::string("perm"), "s"));
  ASSERT_TRUE(sendSessionCancel(*client, "s").has_value());
  ASSERT_TRUE(sendSessionCancel(*client, "s").has_value());
  EXPECT_EQ(s.state, RuntimeSessionState::Cancelling);
  EXPECT_TRUE(s.cancellationRequested);
  EXPECT_TRUE(s.cancellationPending);
  EXPECT_TRUE(client->permissionRequests[0].answered);
  EXPECT_EQ(written(2), R"({"jsonrpc":"2.0","id":"perm","result":{"outcome":{"outcome":"cancelled"}}})" "\n" +
                            acpSessionCancelLine("s") + "\n");
}

TEST_F(RecordingAgent, UnconfirmedCancellationEndsTheAgent) {
  initialized();
  // Two running sessions on one multiplexed process show that the timeout of one affects the
  // other.
  client->capabilities.multiplexing = client->multipleSessions = true;
  session("slow", RuntimeSessionState::Running);
  session("other", RuntimeSessionState::Running);
  ASSERT_TRUE(sendSessionCancel(*client, "slow").has_value());
  const std::int64_t deadline = client->sessions[0].cancellationDeadlineMs;
  // One millisecond before the deadline nothing expires. At the deadline itself one session
  // expires and the whole client is terminated.
  EXPECT_EQ(*expireCancellationConfirmations(*client, deadline - 1), 0u);
  EXPECT_FALSE(client->lost);
  EXPECT_EQ(*expireCancellationConfirmations(*client, deadline), 1u);
  EXPECT_TRUE(client->terminated);
  const auto& slow = client->sessions[0].observations.at(0);
  // The timed-out session is lost with session scope. The 33 in its accounted size equals the
  // length of this stop reason.
  EXPECT_EQ(slow.body.stopReason, "cancellation_confirmation_timeout");
  EXPECT_EQ(slow.body.lossScope, LossScope::Session);
  EXPECT_EQ(slow.accountedSize, 4u + 33u);
  const auto& other = client->sessions[1].observations.at(0);
  // The other session is lost only because the process ended, so its scope is Process.
  EXPECT_EQ(other.body.stopReason, "runtime_process_lost");
  EXPECT_EQ(other.body.lossScope, LossScope::Process);
}

// A cancel arms the window its agent was launched with: the daemon's
// configured one, or the default.
TEST(CancellationWindow, IsTheOneTheAgentWasLaunchedWith) {
  // The default window is 30 seconds. This agent is launched with 1500 ms, so the deadline falls
  // between the two clock reads taken around the cancel, each plus 1500.
  EXPECT_EQ(ProcessLaunch{}.cancellationConfirmationTimeoutMs, 30'000);
  testing::SteppingClockIo io;
  ProcessLaunch launch;
  launch.argv = {"/bin/sh", "-c", "exec cat > /dev/null"};
  launch.environment = {testing::pathEnvironment()};
  launch.cancellationConfirmationTimeoutMs = 1500;
  auto client = spawnProcessClient(io, launch);
  ASSERT_TRUE(client);
  ProcessClient& agent = **client;
  agent.capabilities.initialized = true;
  agent.capabilities.protocolVersion = 1;
  agent.capabilities.sessions = true;
  ASSERT_TRUE(registerClientSession(agent, "s", RuntimeSessionState::Running));
  const std::int64_t before = monotonicMs(io);
  ASSERT_TRUE(sendSessionCancel(agent, "s"));
  const std::int64_t after = monotonicMs(io);
  EXPECT_GE(agent.sessions[0].cancellationDeadlineMs, before + 1500);
  EXPECT_LE(agent.sessions[0].cancellationDeadlineMs, after + 1500);
}

TEST_F(RecordingAgent, ReplayQuarantineAroundALoad) {
  initialized();
  client->capabilities.loadSession = true;
  ClientSession& restored = session("old", RuntimeSessionState::Starting);
  // A relative cwd is refused before quarantine starts. A valid load sets quarantine, and a second
  // load is refused while it is active.
  EXPECT_EQ(acpSessionLoad(*client, "old", "rel").error(), Error::InvalidWorkingDirectory);
  EXPECT_FALSE(restored.replayQuarantine);
  ASSERT_TRUE(acpSessionLoad(*client, "old", "/w").has_value());
  EXPECT_TRUE(restored.replayQuarantine);
  EXPECT_EQ(acpSessionLoad(*client, "old", "/w").error(), Error::ReplayQuarantineAlreadyActive);
  // Quarantine cannot end while the load request is pending. The test clears the pending requests
  // by hand, since this agent never answers. Ending quarantine then removes the restored session
  // entirely, so a third call finds no session.
  EXPECT_EQ(endReplayQuarantine(*client, "old").error(), Error::ReplayRequestPending);
  client->pendingRequests.clear();
  ASSERT_TRUE(endReplayQuarantine(*client, "old").has_value());
  EXPECT_TRUE(client->sessions.empty());
  EXPECT_EQ(endReplayQuarantine(*client, "old").error(), Error::UnknownSession);
}

TEST_F(RecordingAgent, AgentThatNeverAnswersTimesOut) {
  ASSERT_EQ(*acpInitialize(*client, 1), 1);
  // Each clock read moves a full second forward, so the response wait passes its deadline after a
  // few reads instead of waiting in real time.
  io.stepNsPerRead = 1'000'000'000;  // each clock read is a second later
  EXPECT_EQ(awaitAcpResponse(*client, 1).error(), Error::ResponseTimedOut);
  EXPECT_TRUE(client->terminated);
  // The timeout terminates the agent, so a later wait reports the process as lost rather than
  // timing out again.
  EXPECT_EQ(awaitAcpResponse(*client, 1).error(), Error::ProcessLost);
}

}  // namespace
}  // namespace orvex::divida
