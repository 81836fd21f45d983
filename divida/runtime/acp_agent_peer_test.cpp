// The client against a real ACP agent: tests/peers/sdk-agent.mjs, written on
// the public ACP SDK and run by node.
#include <gtest/gtest.h>

#include <filesystem>

#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "tests/support/build_paths.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

// The peers directory in the source tree: the agent's working directory and the cwd of every
// session it opens.
const fs::path kPeers = fs::path(orvex::e2e::sourcePath("tests/peers"));

// Each test spawns a fresh agent process through its own PosixIo and holds the resulting
// ProcessClient.
class SdkAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty text means the agent can run; otherwise set-up fails with the returned text.
    ASSERT_EQ(testing::sdkAgentUnavailable(kPeers), "");
    ProcessLaunch launch = testing::sdkAgentLaunch(kPeers);
    launch.workingDirectory = kPeers.string();
    auto spawned = spawnProcessClient(io, launch);
    ASSERT_TRUE(spawned.has_value());
    client = std::move(*spawned);
  }

  // Sends a request's line and handles the agent's lines until its reply.
  Result<json::Value> reply(Result<std::int64_t> sent) {
    if (!sent) return std::unexpected(sent.error());
    // Pumps the agent's lines until the reply to this id arrives; its error, such as ProcessLost,
    // is passed through. An error member in the reply is not turned into a failure, so tests can
    // inspect it.
    if (auto answered = awaitAcpResponse(*client, *sent); !answered) return std::unexpected(answered.error());
    return takePendingReply(*client, *sent);
  }

  void initialize() { ASSERT_TRUE(reply(acpInitialize(*client, 1)).has_value()); }

  // Opens with no MCP config and returns the first session's backend id, or an empty string when
  // no session was registered.
  std::string openSession() {
    EXPECT_TRUE(reply(acpSessionNew(*client, 1, kPeers.string(), std::nullopt)).has_value());
    EXPECT_EQ(client->sessions.size(), 1u);
    return client->sessions.empty() ? std::string() : client->sessions[0].backendSessionId;
  }

  // Returns the prompt's request id, or 0 when sending failed, after recording the failure.
  std::int64_t prompt(const std::string& sessionId, const std::string& text) {
    auto id = sendSessionPrompt(*client, sessionId, text);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  ClientSession& session() { return client->sessions.at(0); }

  // Joins the text of the AgentMessage observations in queue order, ignoring every other kind.
  std::string agentText() {
    std::string text;
    for (const auto& o : session().observations) {
      if (o.body.kind == ObservationKind::AgentMessage) text += o.body.text.value_or("");
    }
    return text;
  }

  PosixIo io;
  std::unique_ptr<ProcessClient> client;
};

// Checks the handshake's capabilities, the session id the agent assigns, and a "say:hello" turn
// streamed as two appended chunks of one message followed by an idle state.
TEST_F(SdkAgent, HandshakeSessionAndAStreamedTurn) {
  initialize();
  const AgentCapabilities& caps = client->capabilities;
  EXPECT_TRUE(caps.initialized);
  EXPECT_EQ(caps.protocolVersion, 1);
  EXPECT_TRUE(caps.sessions);
  EXPECT_TRUE(caps.close);
  EXPECT_FALSE(caps.loadSession);
  EXPECT_FALSE(caps.authMethods);

  const std::string sessionId = openSession();
  EXPECT_EQ(sessionId, "sdk-session-1");
  EXPECT_EQ(session().state, RuntimeSessionState::Ready);

  auto turn = reply(prompt(sessionId, "say:hello"));
  ASSERT_TRUE(turn.has_value());
  const auto& queue = session().observations;
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0].body.kind, ObservationKind::SessionReady);
  // Each chunk's revision equals its queue index, so the two chunks carry revisions 1 and 2.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(queue[i].body.kind, ObservationKind::AgentMessage);
    EXPECT_EQ(queue[i].body.stableId, "orvex-acp-agent-result-1");
    EXPECT_EQ(queue[i].body.revisionOrOffset, i);
    EXPECT_EQ(queue[i].body.messageMutation, MessageMutationKind::Append);
  }
  EXPECT_EQ(agentText(), "hello");
  EXPECT_EQ(queue[3].body.kind, ObservationKind::State);
  EXPECT_EQ(queue[3].body.state, RuntimeSessionState::Idle);
  EXPECT_EQ(queue[3].body.stopReason, "end_turn");
  EXPECT_EQ(session().state, RuntimeSessionState::Idle);
  EXPECT_FALSE(session().openPrompt);

  // The second turn adds three observations to the four already queued.
  auto thought = reply(prompt(sessionId, "think:hmm"));
  ASSERT_TRUE(thought.has_value());
  const auto& after = session().observations;
  ASSERT_EQ(after.size(), 7u);  // the tool call update replaced its tool call
  EXPECT_EQ(after[4].body.kind, ObservationKind::Thought);
  EXPECT_EQ(after[5].body.kind, ObservationKind::ToolCallUpdate);
  EXPECT_EQ(after[5].body.stableId, "call-1");
  EXPECT_EQ(after[5].body.text, "completed");

  // The close request moves the session to Closed, and the process stays up.
  ASSERT_TRUE(reply(sendSessionClose(*client, sessionId)).has_value());
  EXPECT_EQ(session().state, RuntimeSessionState::Closed);
  EXPECT_FALSE(client->lost);
}

// A "read" prompt makes the agent call a client method the daemon does not serve; the agent echoes
// the -32601 error it gets back.
TEST_F(SdkAgent, AgentRequestsTheDaemonDoesNotServeGetMethodNotFound) {
  initialize();
  const std::string sessionId = openSession();
  ASSERT_TRUE(reply(prompt(sessionId, "read")).has_value());
  EXPECT_EQ(agentText(), "read:-32601:Method not found");
  EXPECT_FALSE(client->lost);
}

TEST_F(SdkAgent, CancellationIsConfirmedByTheCancelledStopReason) {
  initialize();
  const std::string sessionId = openSession();
  const auto id = prompt(sessionId, "hang");
  // With the agent hanging, a 200 ms pump finds nothing and ends with PumpTimedOut.
  EXPECT_EQ(handleAcpInbound(*client, monotonicMs(io) + 200).error(), Error::PumpTimedOut);
  ASSERT_TRUE(sendSessionCancel(*client, sessionId).has_value());
  EXPECT_EQ(session().state, RuntimeSessionState::Cancelling);
  // The prompt's reply, carrying stop reason "cancelled", is what confirms the cancellation and
  // clears the pending flag.
  ASSERT_TRUE(reply(id).has_value());
  EXPECT_TRUE(session().cancellationConfirmed);
  EXPECT_FALSE(session().cancellationPending);
  EXPECT_EQ(session().observations.back().body.stopReason, "cancelled");
}

// Pumps with a 20 s deadline per call until a permission request is held. Cancelling that request
// makes the agent end its turn reporting the cancelled outcome.
TEST_F(SdkAgent, PermissionRequestIsHeldAndAnsweredCancelled) {
  initialize();
  const std::string sessionId = openSession();
  const auto id = prompt(sessionId, "permission");
  while (client->permissionRequests.empty()) ASSERT_TRUE(handleAcpInbound(*client, monotonicMs(io) + 20'000));
  EXPECT_EQ(session().state, RuntimeSessionState::RequiresAction);
  const ObservationBody& body = session().observations.back().body;
  EXPECT_EQ(body.kind, ObservationKind::PermissionRequest);
  EXPECT_EQ(body.stableId, "call-7");
  EXPECT_EQ(body.approvalActionKind, ApprovalActionKind::ExternalMutation);  // version 1 carries no subject
  ASSERT_TRUE(cancelPermissionRequest(*client, client->permissionRequests[0].requestId).has_value());
  ASSERT_TRUE(reply(id).has_value());
  EXPECT_EQ(agentText(), "outcome:cancelled");
}

TEST_F(SdkAgent, ErrorReplyEndsTheTurnWithoutEndingTheAgent) {
  initialize();
  const std::string sessionId = openSession();
  // Preset so the test can check that the turn's end clears it.
  session().currentAgentMessageId = "m";
  auto turn = reply(prompt(sessionId, "error"));
  ASSERT_TRUE(turn.has_value());
  EXPECT_NE(readErrorMember(*turn), nullptr);
  EXPECT_EQ(session().state, RuntimeSessionState::Idle);
  EXPECT_FALSE(session().openPrompt);
  EXPECT_FALSE(session().currentAgentMessageId.has_value());
  EXPECT_FALSE(client->lost);
}

// A "prompt" whose agent exits mid-turn: the reply fails with ProcessLost, and the session's queue
// holds only the lost-process observation.
TEST_F(SdkAgent, ExitInTheMiddleOfATurnLosesTheSession) {
  initialize();
  const std::string sessionId = openSession();
  EXPECT_EQ(reply(prompt(sessionId, "exit")).error(), Error::ProcessLost);
  EXPECT_TRUE(client->terminated);
  EXPECT_EQ(session().state, RuntimeSessionState::Lost);
  ASSERT_EQ(session().observations.size(), 1u);
  EXPECT_EQ(session().observations[0].body.stopReason, "runtime_process_lost");
}

}  // namespace
}  // namespace orvex::divida
