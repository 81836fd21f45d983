/*
 * Tests handleAcpInbound and its helpers against a real child shell that plays a scripted agent.
 * Each ScriptedAgent test writes the agent's output bytes up front, then drives the client one
 * call at a time and checks the returned error, the client's lost and terminated flags, the
 * session state and the queued observations. The fixture owns a per-test temporary directory, a
 * PosixIo and the ProcessClient, and start() must run before any helper that dereferences client.
 * Some tests read the client's replies back through a shell that copies its standard input into a
 * file. The last groups call applyResponseResult, updateContentText and classifySessionUpdate
 * directly, with no process.
 */
#include "divida/runtime/acp_inbound.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "divida/runtime/testing/acp_test_support.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;

// Wraps an update object in a session/update notification for session s1; updateLine adds the two
// braces that close params and the outer object.
const std::string kUpdatePrefix = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";

std::string updateLine(const std::string& update) { return kUpdatePrefix + update + "}}"; }

// An agent that writes prepared bytes to its output and then waits; the
// client starts initialized (protocol version 1) with session "s1" ready.
class ScriptedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory by process id and test name keeps concurrent test processes, and tests
    // within one run, out of each other's files.
    dir_ = fs::temp_directory_path() / ("acp-inbound-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The client is released before the directory it was spawned in is removed.
    client.reset();
    fs::remove_all(dir_);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Each call replaces any earlier client with a fresh agent that writes bytes and then runs
  // `after`. The default command keeps the agent alive, so no end of output arrives after the
  // scripted lines.
  void start(const std::string& bytes, const std::string& after = "exec sleep 60") {
    client = testing::spawnReadyShellAgent(io, dir_, bytes, after);
    ASSERT_TRUE(client);
  }

  // Gives each handled call a ten-second deadline measured from now, long enough that only a
  // missing line makes it time out.
  Result<void> next() { return handleAcpInbound(*client, monotonicMs(io) + 10'000); }

  // The first session, which the fixture's client already has ready; at() throws rather than
  // reading past an empty list.
  ClientSession& s1() { return client->sessions.at(0); }

  // Waits (10 s at most) until the agent's output has bytes to read.
  bool awaitReadable() {
    // poll returns 1 only when the single descriptor is ready; a timeout (0) or an error (-1) both
    // give false.
    pollfd p{client->stdoutFd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }

  // Writes all of `bytes` to the agent's standard input.
  bool writeToAgent(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(client->stdinFd, bytes.data(), bytes.size());
      // EAGAIN means the non-blocking pipe is full: wait up to ten seconds for room, then retry
      // the same remaining bytes.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{client->stdinFd, POLLOUT, 0};
        if (::poll(&p, 1, 10'000) != 1) return false;
        continue;
      }
      // A zero-byte write or any other error ends the attempt.
      if (n <= 0) return false;
      // A partial write drops only the bytes actually written, so the loop resumes exactly where
      // the pipe stopped.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until the named file in the test directory holds the given number of lines; the answers
  // files are filled by `head` in the agent's shell.
  std::string readFileWhenComplete(const std::string& name, std::size_t lines) {
    return testing::awaitFileLines(path(name), lines);
  }

  PosixIo io;
  std::unique_ptr<ProcessClient> client;

 private:
  fs::path dir_;
};

// Every case must end the agent the same way: the listed error, lost and terminated both set, a
// pending close request left unanswered, and a runtime_process_lost stop reason as the last
// observation.
TEST_F(ScriptedAgent, MalformedLinesEndTheAgent) {
  // Builds a JSON array of 129 text blocks, which the test expects to be refused with
  // TooManyContentBlocks.
  std::string blocks129 = "[";
  for (int i = 0; i < 129; ++i) blocks129 += std::string(i ? "," : "") + R"({"text":"a"})";
  blocks129 += "]";
  const std::string options = R"("options":[{"optionId":"a","name":"A","kind":"allow_once"})";
  struct Case {
    std::string line;
    Error error;
  };
  // The cases walk the checks in order: empty and NUL-bearing frames, syntax, envelope shape,
  // request ids (null, fractional, empty string and boolean are refused; an unregistered id is
  // unknown), empty strings, update shape, oversize fields, unknown sessions and permission option
  // lists. The NUL case passes an explicit length of 19 so the embedded zero byte stays in the
  // string.
  const std::vector<Case> cases = {
      {"\r", Error::EmptyFrame},
      {"", Error::EmptyFrame},
      {std::string("{\"jsonrpc\":\"2.0\",\0}", 19), Error::InvalidFrame},
      {"{not json", Error::SyntaxError},
      {"[1]", Error::InvalidFrame},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", Error::InvalidFrame},
      {R"({"jsonrpc":"2.0"})", Error::InvalidFrame},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Error::InvalidRequestId},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", Error::InvalidRequestId},
      {R"({"jsonrpc":"2.0","id":"","result":{}})", Error::InvalidRequestId},
      {R"({"jsonrpc":"2.0","id":true,"result":{}})", Error::InvalidRequestId},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", Error::InvalidFrame},
      {R"({"jsonrpc":"2.0","id":1})", Error::InvalidFrame},
      {R"({"jsonrpc":"2.0","method":"x","result":{}})", Error::InvalidFrame},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", Error::UnknownResponseId},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Error::UnknownResponseId},
      {R"({"jsonrpc":"2.0","method":"","params":{}})", Error::InvalidString},
      {R"({"jsonrpc":"2.0","method":"x","params":{"sessionId":""}})", Error::InvalidString},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})",
       Error::InvalidFrame},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":5}})", Error::InvalidFrame},
      {updateLine(R"({"content":"x"})"), Error::InvalidFrame},
      {updateLine(R"({"sessionUpdate":5})"), Error::InvalidString},
      {updateLine(R"({"sessionUpdate":"agent_message_chunk","content":)" + blocks129 + "}"),
       Error::TooManyContentBlocks},
      {updateLine(R"({"sessionUpdate":"state_update","state":"asleep"})"), Error::InvalidRuntimeState},
      {updateLine(R"({"sessionUpdate":"state_update"})"), Error::InvalidStateUpdate},
      {updateLine(R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(513, 'i') + R"("})"),
       Error::ObservationTooLarge},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"nobody","update":{"sessionUpdate":"plan"}}})",
       Error::UnknownSession},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"s1","options":[{"optionId":"a","name":"A","kind":"allow_once"},{"optionId":"a","name":"B","kind":"reject_once"}]}})",
       Error::DuplicatePermissionOption},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"s1","options":[]}})",
       Error::InvalidPermissionRequest},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"zz",)" + options + "]}}",
       Error::UnknownSession},
  };
  // Each case spawns its own agent because a malformed line leaves the previous client lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start(c.line + "\n");
    // A pending close on s1 gives the test something to check is left unanswered when the agent is
    // dropped.
    ASSERT_TRUE(registerPendingRequest(*client, PendingRequestKind::SessionClose, "s1").has_value());
    EXPECT_EQ(next().error(), c.error);
    EXPECT_TRUE(client->lost);
    EXPECT_TRUE(client->terminated);
    EXPECT_FALSE(client->pendingRequests.front().answered);
    EXPECT_EQ(s1().observations.back().body.stopReason, "runtime_process_lost");
    // The client is released before the next case so each start() begins with no earlier state.
    client.reset();
  }
}

// A frame of exactly kMaxAgentFrameBytes is accepted, twice in a row; one byte more is refused.
TEST_F(ScriptedAgent, LineLengthIsBoundedAtOneMebibyte) {
  const std::string head = R"({"jsonrpc":"2.0","method":"x/y","params":{"pad":")";
  const std::string tail = R"("}})";
  // The padding fills whatever head and tail leave, so the frame length equals the bound; the next
  // line proves it.
  const std::string exact = head + std::string(kMaxAgentFrameBytes - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), kMaxAgentFrameBytes);
  start(exact + "\n" + exact + "\n");
  EXPECT_TRUE(next().has_value());
  EXPECT_TRUE(next().has_value());
  EXPECT_FALSE(client->lost);

  // Same frame with one extra padding byte, so its length is the bound plus one.
  const std::string over = head + std::string(kMaxAgentFrameBytes - head.size() - tail.size() + 1, 'p') + tail;
  start(over + "\n");
  EXPECT_EQ(next().error(), Error::FrameTooLarge);
  EXPECT_TRUE(client->terminated);

  // A 2 MiB line is refused as soon as the buffer passes the bound.
  start(std::string(2 * kMaxAgentFrameBytes, 'z') + "\n");
  EXPECT_EQ(next().error(), Error::FrameTooLarge);
  // The buffer must stop growing at its own bound rather than holding the whole oversized line.
  EXPECT_LE(client->inboundBuffer.size(), kMaxInboundBufferBytes);
  EXPECT_TRUE(client->terminated);
}

// A CRLF-terminated line is handled like an LF one, each call handles one line, and a trailing
// line with no feed stays buffered.
TEST_F(ScriptedAgent, LinesAreHandledOneAtATimeAndPartialLinesWait) {
  const std::string plan = updateLine(R"({"sessionUpdate":"plan","planId":"p","text":"one"})");
  start(plan + "\r\n" + plan + "\n" + R"({"jsonrpc":"2.0",)", "exec sleep 60");
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().observations.size(), 1u);
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().observations.size(), 1u);  // the second plan replaced the first
  // With only the incomplete line left, a 50 ms deadline gives PumpTimedOut without marking the
  // agent lost.
  EXPECT_EQ(handleAcpInbound(*client, monotonicMs(io) + 50).error(), Error::PumpTimedOut);
  EXPECT_FALSE(client->lost);
  // The partial bytes must still be pending, ready to be completed by later output.
  EXPECT_EQ(client->inboundBuffer.pending(), R"({"jsonrpc":"2.0",)");
}

// A call whose deadline has already passed still takes one chunk that
// waits: the tick's millisecond may be gone before the read on a busy
// machine, and the agent must still move on, one chunk per call.
TEST_F(ScriptedAgent, CallsWithNoTimeLeftStillTakeWhatWaits) {
  const std::string plan = updateLine(R"({"sessionUpdate":"plan","planId":"p","text":"late"})");
  start(plan + "\n");
  ASSERT_TRUE(awaitReadable());
  // A deadline of now has passed by the time of the read, yet the waiting line is still handled.
  ASSERT_TRUE(handleAcpInbound(*client, monotonicMs(io)).has_value());
  ASSERT_EQ(s1().observations.size(), 1u);
  EXPECT_EQ(s1().observations[0].body.text, "late");
  // Nothing more waits: a late call reads nothing and keeps the agent.
  EXPECT_EQ(handleAcpInbound(*client, monotonicMs(io) - 5).error(), Error::PumpTimedOut);
  EXPECT_FALSE(client->lost);

  // A 2 MiB line, every call late, the pipe readable before each: each
  // call takes a chunk, so the bound ends the agent after about 257 calls.
  start(std::string(2 * kMaxAgentFrameBytes, 'z') + "\n");
  // Ceiling division: chunks is how many reads fill the buffer bound; with a bound of 1000 and
  // chunks of 300 it would be 4.
  const std::size_t chunks = (kMaxInboundBufferBytes + kAgentReadChunkBytes - 1) / kAgentReadChunkBytes;
  std::size_t calls = 0;
  Result<void> handled;
  // The cap of four times that count stops the loop if the bound never triggers.
  for (; calls < 4 * chunks; ++calls) {
    ASSERT_TRUE(awaitReadable()) << "after " << calls << " calls";
    const std::size_t before = client->inboundBuffer.size();
    handled = handleAcpInbound(*client, monotonicMs(io));
    // PumpTimedOut means a chunk was taken with no complete line; any other error ends the loop.
    if (!handled && handled.error() != Error::PumpTimedOut) break;
    // Each late call must have grown the buffer, proving it read a chunk despite the spent
    // deadline.
    ASSERT_GT(client->inboundBuffer.size(), before) << "call " << calls << " read nothing while bytes waited";
  }
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error(), Error::FrameTooLarge);
  EXPECT_TRUE(client->terminated);
  // The bound must fire well before twice the number of chunks needed to fill it.
  EXPECT_LT(calls, 2 * chunks);
}

// A long line written in small pieces, each read by a call of its own as
// the tick reads it: no byte is searched for a line feed twice.
TEST_F(ScriptedAgent, ALineInSmallPiecesIsSearchedOnce) {
  // The agent starts with no output and echoes its standard input, so the test controls when each
  // piece of the line arrives.
  start("", "exec cat");
  const std::string line = updateLine(R"({"sessionUpdate":"plan","planId":"p","text":")" +
                                      std::string(200'000, 'w') + R"("})") + "\n";
  constexpr std::size_t kPiece = 512;
  std::size_t calls = 0;
  // Each 512-byte piece is written, awaited and handed to exactly one call.
  for (std::size_t at = 0; at < line.size(); at += kPiece) {
    ASSERT_TRUE(writeToAgent(std::string_view(line).substr(at, kPiece)));
    ASSERT_TRUE(awaitReadable());
    auto handled = handleAcpInbound(*client, monotonicMs(io));
    ++calls;
    // A success means the final piece completed the line; the rest of the bytes are drained below.
    if (handled) break;
    ASSERT_EQ(handled.error(), Error::PumpTimedOut);
  }
  // Bytes still in the pipe are read until the plan observation appears.
  while (s1().observations.empty()) {
    ASSERT_TRUE(awaitReadable());
    auto handled = handleAcpInbound(*client, monotonicMs(io));
    ++calls;
    if (!handled) {
      ASSERT_EQ(handled.error(), Error::PumpTimedOut);
    }
  }
  ASSERT_EQ(s1().observations.size(), 1u);
  EXPECT_EQ(s1().observations[0].body.text->size(), 200'000u);
  EXPECT_GE(calls, line.size() / kAgentReadChunkBytes);
  // Rescanning the pending buffer on each call would search far more: about 391 calls over a
  // roughly 200,100-byte line would touch about 39 million bytes.
  EXPECT_LE(client->inboundBuffer.searchedBytes(), line.size()) << "over " << calls << " calls";
}

// A reply resolves its pending request once; a second reply with the same id is a protocol error
// that loses the agent.
TEST_F(ScriptedAgent, RepliesAreStoredOnceForTheirRequest) {
  start(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"fresh"}})" "\n" R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  // Both multi-session flags are set before the SessionNew request is registered, so the reply may
  // add a session beside s1.
  client->capabilities.multiplexing = client->multipleSessions = true;
  // The first registered request takes id 1, which both scripted replies name.
  ASSERT_TRUE(registerPendingRequest(*client, PendingRequestKind::SessionNew, std::nullopt).has_value());
  ASSERT_TRUE(next().has_value());
  // The reply's sessionId "fresh" becomes a second session, Ready, with a SessionReady
  // observation.
  ASSERT_EQ(client->sessions.size(), 2u);
  EXPECT_EQ(client->sessions[1].state, RuntimeSessionState::Ready);
  ASSERT_EQ(client->sessions[1].observations.size(), 1u);
  EXPECT_EQ(client->sessions[1].observations[0].body.kind, ObservationKind::SessionReady);
  EXPECT_TRUE(findPendingRequest(*client, 1)->answered);
  EXPECT_EQ(next().error(), Error::DuplicateResponse);
  EXPECT_TRUE(client->lost);
}

// Each reply kind moves the session to its own state; malformed results lose the session and queue
// runtime_process_lost.
TEST_F(ScriptedAgent, SessionRepliesApplyByKind) {
  struct Case {
    const char* name;
    PendingRequestKind kind;
    std::string reply;
    std::optional<Error> error;
    RuntimeSessionState state;
    std::optional<std::string> queuedStopReason;
  };
  const std::vector<Case> cases = {
      {"prompt ends the turn", PendingRequestKind::SessionPrompt, R"("result":{"stopReason":"end_turn"})",
       std::nullopt, RuntimeSessionState::Idle, "end_turn"},
      {"prompt without stop reason", PendingRequestKind::SessionPrompt, R"("result":{})", std::nullopt,
       RuntimeSessionState::Idle, std::nullopt},
      {"prompt result not an object", PendingRequestKind::SessionPrompt, R"("result":[])",
       Error::InvalidPromptResult, RuntimeSessionState::Lost, "runtime_process_lost"},
      {"prompt stop reason too long", PendingRequestKind::SessionPrompt,
       R"("result":{"stopReason":")" + std::string(513, 'r') + R"("})", Error::InvalidString,
       RuntimeSessionState::Lost, "runtime_process_lost"},
      {"failed prompt", PendingRequestKind::SessionPrompt, R"("error":{"code":1,"message":"no"})", std::nullopt,
       RuntimeSessionState::Idle, std::nullopt},
      {"close", PendingRequestKind::SessionClose, R"("result":{})", std::nullopt, RuntimeSessionState::Closed,
       std::nullopt},
      {"close with null result", PendingRequestKind::SessionClose, R"("result":null)", Error::InvalidSessionResult,
       RuntimeSessionState::Lost, "runtime_process_lost"},
      {"resume", PendingRequestKind::SessionResume, R"("result":{})", std::nullopt, RuntimeSessionState::Ready,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply answers id 1, the id the request registered next receives.
    start(R"({"jsonrpc":"2.0","id":1,)" + c.reply + "}\n");
    ASSERT_TRUE(registerPendingRequest(*client, c.kind, "s1").has_value());
    // The flags are set as a real prompt or close would have left them, so the test can see the
    // reply clear them.
    s1().openPrompt = c.kind == PendingRequestKind::SessionPrompt;
    s1().closeFlag = c.kind == PendingRequestKind::SessionClose;
    s1().currentAgentMessageId = "m";
    auto handled = next();
    if (c.error) {
      EXPECT_EQ(handled.error(), *c.error);
    } else {
      EXPECT_TRUE(handled.has_value());
      EXPECT_TRUE(findPendingRequest(*client, 1)->answered);
      // A successful reply of any kind leaves closeFlag cleared.
      EXPECT_FALSE(s1().closeFlag);
    }
    EXPECT_EQ(s1().state, c.state);
    // A prompt reply closes the open prompt whether it succeeded, failed or was malformed.
    if (c.kind == PendingRequestKind::SessionPrompt) {
      EXPECT_FALSE(s1().openPrompt);
    }
    // A JSON-RPC error reply to a prompt returns the session to Idle without losing it and queues
    // no stop reason.
    if (c.queuedStopReason) {
      ASSERT_EQ(s1().observations.size(), 1u);
      EXPECT_EQ(s1().observations[0].body.stopReason, c.queuedStopReason);
    }
    client.reset();
  }
}

// A cancelled stop reason while a cancellation is pending confirms it and clears the pending flag.
TEST_F(ScriptedAgent, CancelledPromptConfirmsTheCancellation) {
  start(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})" "\n");
  ASSERT_TRUE(registerPendingRequest(*client, PendingRequestKind::SessionPrompt, "s1").has_value());
  s1().cancellationRequested = true;
  s1().cancellationPending = true;
  s1().cancellationDeadlineMs = 99;
  ASSERT_TRUE(next().has_value());
  EXPECT_TRUE(s1().cancellationConfirmed);
  EXPECT_FALSE(s1().cancellationPending);
  EXPECT_EQ(s1().observations.back().body.state, RuntimeSessionState::Idle);
}

// Under protocol version 2 an empty prompt result leaves the turn running; the TurnEnd update,
// spelled in CamelCase, ends it.
TEST_F(ScriptedAgent, VersionTwoPromptReplyLeavesTheTurnToTurnEnd) {
  start(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" + updateLine(R"({"sessionUpdate":"TurnEnd","stopReason":"end_turn"})") +
        "\n");
  client->capabilities.protocolVersion = 2;
  ASSERT_TRUE(registerPendingRequest(*client, PendingRequestKind::SessionPrompt, "s1").has_value());
  s1().openPrompt = true;
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::Running);
  // The prompt result itself queues nothing in version 2.
  EXPECT_TRUE(s1().observations.empty());
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::Idle);
  EXPECT_FALSE(s1().openPrompt);
  ASSERT_EQ(s1().observations.size(), 1u);
  EXPECT_EQ(s1().observations[0].body.kind, ObservationKind::State);
  EXPECT_EQ(s1().observations[0].body.stopReason, "end_turn");
}

// Update shapes map to observation kinds, texts, stable ids and message mutations.
TEST_F(ScriptedAgent, UpdatesBecomeObservations) {
  struct Case {
    std::string update;
    ObservationKind kind;
    std::optional<std::string> text;
    std::optional<std::string> stableId;
    MessageMutationKind mutation;
  };
  // Notable cases: sessionUpdate wins over a conflicting type field, type stands in when
  // sessionUpdate is absent, text blocks concatenate ("a"+"b" gives "ab"), non-text content keeps
  // its raw JSON, usage, command and mode updates keep the whole update as text, and unknown
  // names, including the capitalized "Plan", become ProtocolFault observations.
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})",
       ObservationKind::UserMessageAck, "hi", std::nullopt, MessageMutationKind::Append},
      {R"({"sessionUpdate":"agent_thought","messageId":"t","content":"idea"})", ObservationKind::Thought, "idea", "t",
       MessageMutationKind::Upsert},
      {R"({"sessionUpdate":"plan","type":"tool_call","planId":"p","entries":[]})", ObservationKind::Plan,
       std::nullopt, "p", MessageMutationKind::None},
      {R"({"type":"plan_update","planId":"p2","content":[{"text":"a"},{"text":"b"}]})", ObservationKind::Plan, "ab",
       "p2", MessageMutationKind::None},
      {R"({"sessionUpdate":"ToolCall","toolCallId":"c","status":"pending","name":"Read"})", ObservationKind::ToolCall,
       "Read", "c", MessageMutationKind::None},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[{"text":"a"},{"type":"image"}]})",
       ObservationKind::ToolCallUpdate, R"([{"text":"a"},{"type":"image"}])", "c", MessageMutationKind::None},
      {R"({"sessionUpdate":"tool_call_content_chunk","toolCallId":"c","content":null,"title":"x"})",
       ObservationKind::ToolCallUpdate, std::nullopt, "c", MessageMutationKind::None},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})", ObservationKind::Usage,
       R"({"sessionUpdate":"usage_update","used":5,"size":10})", std::nullopt, MessageMutationKind::None},
      {R"({"sessionUpdate":"terminal_output_chunk","terminalId":"term","output":"$ ls"})",
       ObservationKind::DisplayTerminal, "$ ls", "term", MessageMutationKind::None},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", ObservationKind::AvailableCommands,
       R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", std::nullopt,
       MessageMutationKind::None},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", ObservationKind::ConfigurationUpdate,
       R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", std::nullopt, MessageMutationKind::None},
      {R"({"sessionUpdate":"plan_removed","planId":"p"})", ObservationKind::ProtocolFault,
       "ignored_unknown_session_update", "p", MessageMutationKind::None},
      {R"({"sessionUpdate":"Plan"})", ObservationKind::ProtocolFault, "ignored_unknown_session_update", std::nullopt,
       MessageMutationKind::None},
  };
  std::string lines;
  // All updates go into one agent's output, and each call's result is read from the last
  // observation.
  for (const auto& c : cases) lines += updateLine(c.update) + "\n";
  start(lines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    ASSERT_TRUE(next().has_value());
    const ObservationBody& body = s1().observations.back().body;
    EXPECT_EQ(body.kind, c.kind);
    EXPECT_EQ(body.text, c.text);
    EXPECT_EQ(body.stableId, c.stableId);
    EXPECT_EQ(body.messageMutation, c.mutation);
    EXPECT_EQ(body.backendSessionId, "s1");
    // Accounted size is 2 plus the text and stable id lengths: "hi" with no id gives 4, "idea"
    // with id "t" gives 7.
    EXPECT_EQ(s1().observations.back().accountedSize,
              2 + (c.text ? c.text->size() : 0) + (c.stableId ? c.stableId->size() : 0));
  }
}

// State updates set the session state, and an idle state with stop reason cancelled confirms a
// pending cancellation.
TEST_F(ScriptedAgent, StateUpdatesMoveTheSession) {
  start(updateLine(R"({"sessionUpdate":"state_update","state":"requires_action"})") + "\n" +
        updateLine(R"({"sessionUpdate":"state_update","state":"idle","stopReason":"cancelled"})") + "\n");
  s1().cancellationRequested = s1().cancellationPending = true;
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::RequiresAction);
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::Idle);
  EXPECT_TRUE(s1().cancellationConfirmed);
  EXPECT_EQ(s1().observations.back().body.stopReason, "cancelled");
}

TEST_F(ScriptedAgent, AgentMessagesShareOneIdPerTurnAndCountOffsets) {
  const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})";
  const std::string turnEnd = R"({"sessionUpdate":"turn_end","stopReason":"end_turn"})";
  start(updateLine(chunk) + "\n" +
        updateLine(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":"y"})") + "\n" +
        updateLine(turnEnd) + "\n" + updateLine(chunk) + "\n" + updateLine(turnEnd) + "\n" +
        updateLine(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":"a"})") + "\n" +
        updateLine(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":"b"})") + "\n");
  // Seven lines: four agent chunks, two turn ends and one more chunk.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(next().has_value()) << i;
  std::vector<std::pair<std::string, std::uint64_t>> messages;
  for (const auto& o : s1().observations) {
    if (o.body.kind == ObservationKind::AgentMessage) messages.emplace_back(*o.body.stableId, *o.body.revisionOrOffset);
  }
  // Trace: the first chunk has no messageId and gets generated id result-1 at offset 1; the chunk
  // naming m2 stays in the same turn and keeps result-1 at offset 2; after turn_end the next chunk
  // gets result-2 at offset 3; after the second turn_end the chunk naming m1 sets the id, and the
  // following m2 chunk keeps m1. Offsets keep counting across turns.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"orvex-acp-agent-result-1", 1}, {"orvex-acp-agent-result-1", 2}, {"orvex-acp-agent-result-2", 3},
      {"m1", 4},
      {"m1", 5},
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(s1().currentAgentMessageId, "m1");
}

// An agent message chunk is refused while the client is not initialized.
TEST_F(ScriptedAgent, AgentMessagesNeedAnInitializedClient) {
  start(updateLine(R"({"sessionUpdate":"agent_message_chunk","content":"x"})") + "\n");
  client->capabilities.initialized = false;
  EXPECT_EQ(next().error(), Error::RuntimeNotInitialized);
}

TEST_F(ScriptedAgent, UnknownAgentRequestsAreAnsweredMethodNotFound) {
  start(R"({"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{"sessionId":"s1","path":"/x"}})" "\n"
        R"({"jsonrpc":"2.0","id":"t-1","method":"terminal/create","params":{}})" "\n",
        "head -n 2 > '" + path("answers").string() + "'; exec sleep 60");
  ASSERT_TRUE(next().has_value());
  ASSERT_TRUE(next().has_value());
  EXPECT_FALSE(client->lost);
  // Both numeric and string request ids are echoed back unchanged in the -32601 error replies.
  EXPECT_EQ(readFileWhenComplete("answers", 2),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})" "\n"
            R"({"jsonrpc":"2.0","id":"t-1","error":{"code":-32601,"message":"Method not found"}})" "\n");
}

// A permission request with id 0 is recorded with its options, puts the session into
// RequiresAction and queues an observation; a zero id is valid.
TEST_F(ScriptedAgent, PermissionRequestsAreRecordedAndObserved) {
  start(R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"sessionId":"s1","toolCall":{"toolCallId":"call-7","title":"Edit"},"title":"Edit file","subject":{"type":"tool_call","toolCall":{"kind":"edit"}},"options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}})" "\n");
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::RequiresAction);
  ASSERT_EQ(client->permissionRequests.size(), 1u);
  const auto& record = client->permissionRequests[0];
  EXPECT_EQ(record.requestId, AcpRequestId(std::int64_t{0}));
  ASSERT_EQ(record.options.size(), 2u);
  EXPECT_EQ(record.options[1].kind, PermissionOptionKind::RejectOnce);
  const ObservationBody& body = s1().observations.back().body;
  EXPECT_EQ(body.kind, ObservationKind::PermissionRequest);
  EXPECT_EQ(body.requestIdInteger, 0);
  EXPECT_EQ(body.text, "Edit file");
  // The tool call's id becomes the stable id, and the edit kind of the subject maps to
  // FileMutation.
  EXPECT_EQ(body.stableId, "call-7");
  EXPECT_EQ(body.approvalActionKind, ApprovalActionKind::FileMutation);
  // The binding digest is expected to be 64 characters long.
  EXPECT_EQ(body.permissionBindingDigest->size(), 64u);
}

// Sent as a notification, a permission request is observed but not recorded, since there is no id
// to answer.
TEST_F(ScriptedAgent, PermissionRequestSentAsNotificationCarriesNoId) {
  start(R"({"jsonrpc":"2.0","method":"session/request_permission","params":{"sessionId":"s1","description":"Run it","options":[{"optionId":"a","name":"A","kind":"allow_once"}]}})" "\n");
  ASSERT_TRUE(next().has_value());
  EXPECT_TRUE(client->permissionRequests.empty());
  const ObservationBody& body = s1().observations.back().body;
  EXPECT_EQ(body.kind, ObservationKind::PermissionRequest);
  EXPECT_FALSE(body.requestIdInteger.has_value());
  EXPECT_FALSE(body.requestIdString.has_value());
  // With no title, the description supplies the observation text.
  EXPECT_EQ(body.text, "Run it");
}

// During replay quarantine, updates are dropped and permission requests are answered cancelled
// instead of being recorded.
TEST_F(ScriptedAgent, ReplayQuarantineDropsUpdatesAndCancelsPermissions) {
  start(updateLine(R"({"sessionUpdate":"agent_message_chunk","content":"old"})") + "\n" +
            R"({"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{"sessionId":"s1","options":[{"optionId":"a","name":"A","kind":"allow_once"}]}})" "\n",
        "head -n 1 > '" + path("answers").string() + "'; exec sleep 60");
  s1().replayQuarantine = true;
  ASSERT_TRUE(next().has_value());
  ASSERT_TRUE(next().has_value());
  EXPECT_TRUE(s1().observations.empty());
  EXPECT_TRUE(client->permissionRequests.empty());
  EXPECT_EQ(readFileWhenComplete("answers", 1),
            R"({"jsonrpc":"2.0","id":"p","result":{"outcome":{"outcome":"cancelled"}}})" "\n");
}

// The test expects exactly 256 chunks to be queued before the queue is full and the agent is
// ended.
TEST_F(ScriptedAgent, FloodOfChunksFillsTheQueueAndEndsTheAgent) {
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += updateLine(R"({"sessionUpdate":"agent_message_chunk","content":"c"})") + "\n";
  start(lines);
  int handled = 0;
  Result<void> result;
  while ((result = next())) ++handled;
  EXPECT_EQ(handled, 256);
  EXPECT_EQ(result.error(), Error::ObservationQueueFull);
  EXPECT_TRUE(client->terminated);
  // After the loss only one observation remains on s1, carrying runtime_process_lost.
  ASSERT_EQ(s1().observations.size(), 1u);
  EXPECT_EQ(s1().observations[0].body.stopReason, "runtime_process_lost");
}

// Updates to one tool call replace each other in the queue, so a thousand updates leave a single
// observation.
TEST_F(ScriptedAgent, FloodOfToolCallUpdatesCoalesces) {
  std::string lines = updateLine(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Run"})") + "\n";
  for (int i = 0; i < 1000; ++i) {
    lines += updateLine(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"s)" + std::to_string(i) +
                        R"("})") + "\n";
  }
  start(lines);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(next().has_value()) << i;
  ASSERT_EQ(s1().observations.size(), 1u);
  // The remaining observation carries the status of the last update.
  EXPECT_EQ(s1().observations[0].body.text, "s999");
}

// An agent that exits mid-turn loses the session with process scope and clears the pid.
TEST_F(ScriptedAgent, ExitMidTurnLosesTheSession) {
  start(updateLine(R"({"sessionUpdate":"agent_message_chunk","content":"partial"})") + "\n", "exit 3");
  s1().openPrompt = true;
  // The chunk written before the exit is still handled normally.
  ASSERT_TRUE(next().has_value());
  EXPECT_EQ(next().error(), Error::ProcessLost);
  EXPECT_TRUE(client->terminated);
  EXPECT_FALSE(client->pid.has_value());
  EXPECT_EQ(s1().state, RuntimeSessionState::Lost);
  ASSERT_EQ(s1().observations.size(), 1u);
  EXPECT_EQ(s1().observations[0].body.lossScope, LossScope::Process);
  // Later calls keep reporting ProcessLost rather than reading a dead pipe.
  EXPECT_EQ(next().error(), Error::ProcessLost);
}

// ---- Initialize results --------------------------------------------------

struct InitializeCase {
  const char* name;
  // The protocol version the client offered; the reply must not exceed it.
  std::uint8_t offered;
  std::string result;
  std::optional<Error> error;
  // Only compared when error is empty.
  AgentCapabilities expected;
};

// Builds the expected capabilities: the given version, initialized set, then whatever flags the
// lambda turns on; the auto&& parameter makes this a function template.
AgentCapabilities caps(std::uint8_t version, auto&& set) {
  AgentCapabilities c;
  c.protocolVersion = version;
  c.initialized = true;
  set(c);
  return c;
}

TEST(InitializeResult, CapabilitiesFollowTheNegotiatedVersion) {
  const std::vector<InitializeCase> cases = {
      {"v1 bare", 1, R"({"protocolVersion":1})", std::nullopt, caps(1, [](auto& c) { c.sessions = true; })},
      {"v1 full", 1,
       R"({"protocolVersion":1,"authMethods":[{"id":"x"}],"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":true},"mcpCapabilities":{"http":true},"sessionCapabilities":{"resume":{},"close":{},"list":true},"_orvexMultiplexing":{}}})",
       std::nullopt, caps(1, [](auto& c) {
         // In version 1 the expected flags leave list and audio off, although the reply carries
         // list: true and audio: false.
         c.sessions = c.loadSession = c.image = c.embeddedContext = c.mcpHttp = c.resume = c.close = true;
         c.authMethods = c.multiplexing = true;
       })},
      {"v2 session object", 2,
       R"({"protocolVersion":2,"capabilities":{"session":{"delete":{},"prompt":{"image":{},"audio":true},"mcp":{"stdio":{}}},"_orvexMultiplexing":true}})",
       std::nullopt, caps(2, [](auto& c) {
         // In version 2 an object under session enables sessions and list; the expected flags
         // leave audio off although the reply carries audio: true.
         c.sessions = c.list = c.resume = c.close = c.deleteSession = c.image = c.mcpStdio = c.multiplexing = true;
       })},
      {"v2 session true", 2, R"({"protocolVersion":2,"capabilities":{"session":true}})", std::nullopt,
       caps(2, [](auto&) {})},
      {"v1 offered 2 accepted", 2, R"({"protocolVersion":1,"authMethods":[]})", std::nullopt,
       caps(1, [](auto& c) { c.sessions = true; })},
      {"v2 session number", 2, R"({"protocolVersion":2,"capabilities":{"session":5}})",
       Error::InvalidInitializeResult, {}},
      {"above offer", 1, R"({"protocolVersion":2})", Error::ProtocolVersionExceedsOffer, {}},
      {"zero", 1, R"({"protocolVersion":0})", Error::UnsupportedProtocolVersion, {}},
      {"string version", 1, R"({"protocolVersion":"1"})", Error::InvalidInteger, {}},
      {"missing version", 1, R"({})", Error::InvalidInitializeResult, {}},
      {"result not object", 1, R"([])", Error::InvalidInitializeResult, {}},
      {"auth not array", 1, R"({"protocolVersion":1,"authMethods":{}})", Error::InvalidInitializeResult, {}},
      {"caps not object", 1, R"({"protocolVersion":1,"agentCapabilities":[]})", Error::InvalidInitializeResult, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixIo io;
    // A bare client with no process; offerMade and the offered version stand in for an initialize
    // request already sent.
    ProcessClient client(io, currentThreadId());
    client.offerMade = true;
    client.offeredProtocolVersion = c.offered;
    auto reply = json::parse(R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}");
    ASSERT_TRUE(reply.has_value());
    PendingRequest request;
    request.kind = PendingRequestKind::Initialize;
    // The result is applied directly, with no pending-request lookup by id.
    auto applied = applyResponseResult(client, request, *reply);
    if (c.error) {
      EXPECT_EQ(applied.error(), *c.error);
      // A refused initialize result must leave the client uninitialized.
      EXPECT_FALSE(client.capabilities.initialized);
      continue;
    }
    ASSERT_TRUE(applied.has_value());
    const AgentCapabilities& got = client.capabilities;
    const AgentCapabilities& want = c.expected;
    EXPECT_EQ(got.protocolVersion, want.protocolVersion);
    EXPECT_EQ(std::tuple(got.sessions, got.list, got.loadSession, got.resume, got.close, got.deleteSession),
              std::tuple(want.sessions, want.list, want.loadSession, want.resume, want.close, want.deleteSession));
    EXPECT_EQ(std::tuple(got.image, got.audio, got.embeddedContext, got.mcpStdio, got.mcpHttp),
              std::tuple(want.image, want.audio, want.embeddedContext, want.mcpStdio, want.mcpHttp));
    EXPECT_EQ(std::tuple(got.authMethods, got.multiplexing, got.initialized),
              std::tuple(want.authMethods, want.multiplexing, want.initialized));
  }
}

// Without an offer on record, an initialize result is refused before its contents are checked.
TEST(InitializeResult, NeedsAnOffer) {
  PosixIo io;
  ProcessClient client(io, currentThreadId());
  PendingRequest request;
  auto reply = json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})");
  EXPECT_EQ(applyResponseResult(client, request, *reply).error(), Error::InitializeOfferMissing);
}

// ---- Texts -----------------------------------------------------------------

TEST(UpdateText, ContentShapesGiveTheirText) {
  struct Case {
    std::string update;
    std::optional<std::string> text;
  };
  // One byte longer than the observation text bound.
  const std::string big(kMaxObservationTextBytes + 1, 'b');
  // Preference order seen here: text before content, title before status, and an oversized field
  // falls through to the next one. A text block array concatenates its texts, even one holding a
  // NUL, while arrays with an empty text keep their raw JSON and scalars give no text.
  const std::vector<Case> cases = {
      {R"({"text":"t","content":"c"})", "t"},
      {R"({"title":"ti","status":"st"})", "ti"},
      {R"({"title":")" + big + R"(","output":"o"})", "o"},
      {R"({"content":{"type":"text","text":"inner"}})", "inner"},
      {R"({"content":{"type":"image"}})", R"({"type":"image"})"},
      {R"({"content":[]})", "[]"},
      {R"({"content":[{"text":""}]})", R"([{"text":""}])"},
      {R"({"content":[{"text":"a\u0000"},{"text":"b"}]})", std::string("a\0b", 3)},
      {R"({"content":true})", std::nullopt},
      {R"({"content":7})", std::nullopt},
      {R"({"text":")" + big + R"(","content":"c"})", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update.substr(0, 80));
    // The 2 MiB value limit (1 << 21) lets the oversized strings parse so the text bound, not the
    // parser, refuses them.
    auto update = json::parse(c.update, {.valueLimit = 1 << 21});
    ASSERT_TRUE(update.has_value());
    auto text = updateContentText(*update);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  // Refused: an oversized content string, a NUL in a plain content or text string, and an array
  // whose texts join to the bound plus two bytes.
  for (const std::string& bad : {R"({"content":")" + big + R"("})", std::string(R"({"content":"a\u0000"})"),
                                 std::string(R"({"text":"a\u0000"})"),
                                 R"({"content":[{"text":")" + big.substr(1) + R"("},{"text":"xy"}]})"}) {
    auto update = json::parse(bad, {.valueLimit = 1 << 21});
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(updateContentText(*update).error(), Error::ObservationTooLarge) << bad.substr(0, 60);
  }
}

// Aliases match exact spellings only: CamelCase and the config alias are accepted, while
// lowercase, empty and unrelated names are Unknown.
TEST(UpdateAliases, ExactTextsOnly) {
  EXPECT_EQ(classifySessionUpdate("TurnEnd"), SessionUpdateKind::TurnEnd);
  EXPECT_EQ(classifySessionUpdate("AgentMessageChunk"), SessionUpdateKind::AgentMessageChunk);
  EXPECT_EQ(classifySessionUpdate("config_option_update"), SessionUpdateKind::ConfigurationUpdate);
  EXPECT_EQ(classifySessionUpdate("turnend"), SessionUpdateKind::Unknown);
  EXPECT_EQ(classifySessionUpdate(""), SessionUpdateKind::Unknown);
  EXPECT_EQ(classifySessionUpdate("permission_request"), SessionUpdateKind::Unknown);
}

}  // namespace
}  // namespace orvex::divida
