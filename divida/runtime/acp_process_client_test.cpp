/*
 * Tests the process client in three ways: on a client with no child for the request, session and
 * observation bookkeeping; on real child processes for spawning, environment, writes and
 * termination; and with fault-injecting and stepping-clock Io for pipe failures and write
 * time-outs. Each test builds its own client, so no state is shared between tests. The owner tests
 * call from a second thread and check that the calls are refused and that teardown from that
 * thread aborts.
 */
#include "divida/runtime/acp_process_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "divida/runtime/testing/acp_test_support.h"
#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {

using testing::spawnShellAgent;

// Registers testing::IgnoreSigpipe as a global environment for the whole test program. The
// variable only exists to make the registration run at static initialization.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Every observation belongs to session "s". The default size of 1 lets a test read queuedBytes as
// a count of default entries.
AgentObservation observationOf(ObservationKind kind, std::optional<std::string> stableId,
                               MessageMutationKind mutation = MessageMutationKind::None, std::uint64_t size = 1) {
  AgentObservation o;
  o.body.kind = kind;
  o.body.backendSessionId = "s";
  o.body.stableId = std::move(stableId);
  o.body.messageMutation = mutation;
  o.accountedSize = size;
  return o;
}

// A client with no child: pid is empty and both descriptors are -1, so its destructor kills and
// closes nothing. The test thread owns it.
class DetachedClient : public ::testing::Test {
 protected:
  PosixIo io;
  ProcessClient client{io, currentThreadId()};
};

TEST_F(DetachedClient, PendingRequestsAreBoundedAndTakenOnce) {
  // Ids start at 1 and rise by one. The 65th registration fails on the count bound before it can
  // use up an id.
  for (std::int64_t i = 1; i <= 64; ++i) {
    auto id = registerPendingRequest(client, PendingRequestKind::SessionPrompt, "s");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, i);
  }
  EXPECT_EQ(registerPendingRequest(client, PendingRequestKind::SessionPrompt, "s").error(),
            Error::TooManyPendingRequests);

  findPendingRequest(client, 3)->reply = json::Value::string("reply");
  findPendingRequest(client, 3)->answered = true;
  auto reply = takePendingReply(client, 3);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->asString(), "reply");
  EXPECT_EQ(takePendingReply(client, 3).error(), Error::UnknownRequest);
  // Taking request 3 frees a slot, but ids are not reused, so the next id is 65.
  EXPECT_EQ(*registerPendingRequest(client, PendingRequestKind::Initialize, std::nullopt), 65);

  // A reply that has not arrived: the request is forgotten.
  EXPECT_EQ(takePendingReply(client, 4).error(), Error::ResponsePending);
  EXPECT_EQ(findPendingRequest(client, 4), nullptr);

  // Discarding twice is a no-op the second time.
  discardPendingRequest(client, 5);
  discardPendingRequest(client, 5);
  EXPECT_EQ(findPendingRequest(client, 5), nullptr);
}

TEST_F(DetachedClient, RequestIdsStopOneBelowTheLimit) {
  // The last id below the limit is still handed out; after that the counter sits at the limit and
  // every later registration fails.
  client.nextRequestId = kRequestIdLimit - 1;
  EXPECT_EQ(*registerPendingRequest(client, PendingRequestKind::Initialize, std::nullopt), kRequestIdLimit - 1);
  EXPECT_EQ(registerPendingRequest(client, PendingRequestKind::Initialize, std::nullopt).error(),
            Error::RequestIdExhausted);
}

TEST(BackendSessionId, UnsafeIdsAreRefused) {
  // The refused ids are: empty, a space or control byte at either end, 513 bytes, DEL or 0x1f
  // inside, and text with a credential marker. The accepted ones are 512 bytes and a space between
  // other characters.
  const std::vector<std::string> refused = {
      "", " lead", "trail\n", "\tx", "x\r", std::string(513, 'a'), std::string("a\x7f" "b"), std::string("a\x1f" "b"),
      "my-SK-key", "x Bearer y",
  };
  for (const auto& id : refused) EXPECT_EQ(validateBackendSessionId(id).error(), Error::UnsafeBackendSessionId) << id;
  EXPECT_TRUE(validateBackendSessionId(std::string(512, 'a')).has_value());
  EXPECT_TRUE(validateBackendSessionId("a b").has_value());
}

TEST_F(DetachedClient, SessionsAreIsolatedUnlessBothSidesAllowSharing) {
  ASSERT_TRUE(registerClientSession(client, "one", RuntimeSessionState::Ready).has_value());
  // Registering a known id again succeeds but keeps the first state, Ready, and adds no entry.
  ASSERT_TRUE(registerClientSession(client, "one", RuntimeSessionState::Idle).has_value());
  EXPECT_EQ(client.sessions.size(), 1u);
  EXPECT_EQ(client.sessions[0].state, RuntimeSessionState::Ready);

  // A process started without multiple sessions stays single even when the
  // agent offers multiplexing.
  client.capabilities.initialized = true;
  client.capabilities.multiplexing = true;
  EXPECT_EQ(registerClientSession(client, "two", RuntimeSessionState::Ready).error(),
            Error::ProcessSessionIsolationRequired);

  client.multipleSessions = true;
  // With all three flags set, 31 more sessions fit next to "one", making 32; the 33rd is refused.
  // s7 is at index 6, after "one" and s2 to s6.
  for (int i = 2; i <= 32; ++i) {
    ASSERT_TRUE(registerClientSession(client, "s" + std::to_string(i), RuntimeSessionState::Ready).has_value());
  }
  EXPECT_EQ(registerClientSession(client, "s33", RuntimeSessionState::Ready).error(), Error::TooManySessions);
  EXPECT_EQ(findClientSession(client.sessions, "s7"), std::optional<std::size_t>(6));
  EXPECT_EQ(findClientSession(client.sessions, "s"), std::nullopt);
}

TEST(ObservationQueue, FullQueueStillTakesACoalescingUpdate) {
  ClientSession session;
  // The queue is filled with one ToolCall and 255 appended message chunks, for 256 entries and 256
  // bytes. Appended chunks never coalesce, so each one takes a slot.
  auto call = observationOf(ObservationKind::ToolCall, "call-1");
  ASSERT_TRUE(appendObservation(session, call).has_value());
  for (int i = 1; i < 256; ++i) {
    auto chunk = observationOf(ObservationKind::AgentMessage, "m", MessageMutationKind::Append);
    ASSERT_TRUE(appendObservation(session, chunk).has_value()) << i;
  }
  auto extra = observationOf(ObservationKind::Thought, std::nullopt);
  // A Thought has no coalescing class, so the count bound refuses it.
  EXPECT_EQ(appendObservation(session, extra).error(), Error::ObservationQueueFull);
  EXPECT_EQ(extra.body.kind, ObservationKind::Thought);  // still the caller's

  auto update = observationOf(ObservationKind::ToolCallUpdate, "call-1", MessageMutationKind::None, 5);
  // The update shares the ToolCall's class and stable id, so it replaces entry 0 even though the
  // queue is full. The count stays 256 and bytes become 256 - 1 + 5 = 260. It moves to the back,
  // and a chunk is now at the front.
  ASSERT_TRUE(appendObservation(session, update).has_value());
  ASSERT_EQ(session.observations.size(), 256u);
  EXPECT_EQ(session.observations.front().body.kind, ObservationKind::AgentMessage);
  EXPECT_EQ(session.observations.back().body.kind, ObservationKind::ToolCallUpdate);
  EXPECT_EQ(session.queuedBytes, 255u + 5u);
}

TEST(ObservationQueue, CoalescingFollowsClassAndStableId) {
  struct Case {
    const char* name;
    AgentObservation first;
    AgentObservation second;
    std::size_t queued;
  };
  // Each case appends two observations to a fresh session and checks the count: 1 means the second
  // replaced the first, and 2 means both were kept.
  const std::vector<Case> cases = {
      {"plan replaces plan", observationOf(ObservationKind::Plan, "p"), observationOf(ObservationKind::Plan, "p"), 1},
      {"plan without id never coalesces", observationOf(ObservationKind::Plan, ""),
       observationOf(ObservationKind::Plan, ""), 2},
      {"other plan id", observationOf(ObservationKind::Plan, "p"), observationOf(ObservationKind::Plan, "q"), 2},
      {"upserted message replaces", observationOf(ObservationKind::AgentMessage, "m", MessageMutationKind::Upsert),
       observationOf(ObservationKind::AgentMessage, "m", MessageMutationKind::Upsert), 1},
      {"appended chunks stay", observationOf(ObservationKind::AgentMessage, "m", MessageMutationKind::Append),
       observationOf(ObservationKind::AgentMessage, "m", MessageMutationKind::Append), 2},
      {"tool call and plan differ", observationOf(ObservationKind::ToolCall, "x"),
       observationOf(ObservationKind::Plan, "x"), 2},
      {"user ack upsert", observationOf(ObservationKind::UserMessageAck, "u", MessageMutationKind::Upsert),
       observationOf(ObservationKind::UserMessageAck, "u", MessageMutationKind::Upsert), 1},
  };
  for (auto c : cases) {
    ClientSession session;
    ASSERT_TRUE(appendObservation(session, c.first).has_value());
    ASSERT_TRUE(appendObservation(session, c.second).has_value());
    EXPECT_EQ(session.observations.size(), c.queued) << c.name;
  }
}

TEST(ObservationQueue, ByteBoundCountsTheReplacedEntry) {
  ClientSession session;
  // The big plan leaves 10 bytes free, so an 11-byte usage entry is refused.
  auto big = observationOf(ObservationKind::Plan, "p", MessageMutationKind::None, kMaxQueuedObservationBytes - 10);
  ASSERT_TRUE(appendObservation(session, big).has_value());
  auto small = observationOf(ObservationKind::Usage, std::nullopt, MessageMutationKind::None, 11);
  EXPECT_EQ(appendObservation(session, small).error(), Error::ObservationQueueFull);
  // Replacing the big plan frees its bytes first.
  auto replacement = observationOf(ObservationKind::Plan, "p", MessageMutationKind::None, kMaxQueuedObservationBytes);
  // The replacement of full size fits because the replaced plan's bytes are freed first: rest is
  // 0, and 0 > max - max is false.
  ASSERT_TRUE(appendObservation(session, replacement).has_value());
  EXPECT_EQ(session.queuedBytes, kMaxQueuedObservationBytes);
  auto tooBig = observationOf(ObservationKind::Usage, std::nullopt, MessageMutationKind::None,
                              kMaxQueuedObservationBytes + 1);
  ClientSession empty;
  // An entry over the whole bound is refused even by an empty queue.
  EXPECT_EQ(appendObservation(empty, tooBig).error(), Error::ObservationQueueFull);
}

TEST(ProcessClientSpawn, LaunchArgumentsAreChecked) {
  PosixIo io;
  ProcessLaunch launch;
  // An empty argv and 65 arguments are both refused before spawning. The sandbox request is also
  // refused first, so /bin/true never runs.
  EXPECT_EQ(spawnProcessClient(io, launch).error(), Error::InvalidLaunchArguments);
  launch.argv.assign(65, "/bin/true");
  EXPECT_EQ(spawnProcessClient(io, launch).error(), Error::InvalidLaunchArguments);
  launch.argv = {"/bin/true"};
  launch.sandboxRequested = true;
  EXPECT_EQ(spawnProcessClient(io, launch).error(), Error::RuntimeSandboxUnsupported);
  launch.sandboxRequested = false;
  launch.argv = {"/nonexistent/agent"};
  // Only this case reaches the Io spawn; the check here only needs it to fail.
  EXPECT_FALSE(spawnProcessClient(io, launch).has_value());
}

TEST(ProcessClientSpawn, ChildGetsOnlyItsStandardStreamsAndEnvironment) {
  PosixIo io;
  ProcessLaunch launch;
  launch.argv = {"/bin/sleep", "60"};
  launch.environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
  launch.workingDirectory = "/";
  auto client = spawnProcessClient(io, launch);
  ASSERT_TRUE(client.has_value());
  // The spawn returns once the child has executed, so /proc shows the agent;
  // the parent may resume a moment before the exec has closed the
  // close-on-exec descriptors, so a leaked descriptor is one that stays.
  const std::string proc = "/proc/" + std::to_string(*(*client)->pid);
  const std::vector<std::string> standard{"0", "1", "2"};
  std::vector<std::string> fds;
  // This retries for up to 100 passes of 10 ms until only descriptors 0, 1 and 2 remain open in
  // the child.
  for (int attempt = 0; attempt < 100 && fds != standard; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.push_back(entry.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, standard);
  // Standard error of the child points at /dev/null, and its working directory is the one given in
  // the launch.
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  // The kernel may show an empty environment while the exec completes.
  std::string environment;
  for (int attempt = 0; attempt < 100 && environment.empty(); ++attempt) {
    if (attempt > 0) ::usleep(10'000);
    std::ifstream environ(proc + "/environ");
    environment.assign(std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>());
  }
  // The environment is exactly the two given entries, each ending in NUL: 10 bytes for the first
  // and 19 for the second, 29 in total.
  EXPECT_EQ(environment, std::string("ONLY=this\0PATH=/usr/bin:/bin\0", 29));
}

TEST(ProcessClientWrite, FrameBoundsLeaveTheAgentRunning) {
  PosixIo io;
  auto client = spawnShellAgent(io, "cat >/dev/null");
  ASSERT_TRUE(client);
  // A frame of exactly kMaxAgentFrameBytes is accepted. cat reads it all, so the write finishes
  // before the deadline.
  EXPECT_TRUE(writeFrameToAgent(*client, std::string(kMaxAgentFrameBytes, 'x')).has_value());
  // Empty, one byte too long and embedded line feed are each refused without ending the agent; the
  // later "{}" write shows it still works.
  for (const std::string& bad : {std::string(), std::string(kMaxAgentFrameBytes + 1, 'x'), std::string("a\nb")}) {
    EXPECT_EQ(writeFrameToAgent(*client, bad).error(), Error::InvalidOutboundFrame);
  }
  EXPECT_FALSE(client->lost);
  EXPECT_TRUE(writeFrameToAgent(*client, "{}").has_value());
}

TEST(ProcessClientWrite, AgentThatStopsReadingTimesOutAndIsEnded) {
  testing::SteppingClockIo io;
  // sleep never reads its input, so a 1 MiB frame cannot be written in full and the write waits
  // out its deadline.
  auto client = spawnShellAgent(io, "exec sleep 60");
  ASSERT_TRUE(client);
  ASSERT_TRUE(registerClientSession(*client, "s", RuntimeSessionState::Running).has_value());
  // Each clock read moves a second on once the pipe is full, so the 5 s
  // deadline passes after a handful of polls instead of in real time.
  io.stepNsPerRead = 1'000'000'000;
  const std::string frame(kMaxAgentFrameBytes, 'x');
  EXPECT_EQ(writeFrameToAgent(*client, frame).error(), Error::WriteTimedOut);
  // The time-out ends the agent: the client is lost and terminated, the pid is reaped, the session
  // is Lost, and a later write gets ProcessLost.
  EXPECT_TRUE(client->lost);
  EXPECT_TRUE(client->terminated);
  EXPECT_FALSE(client->pid.has_value());
  EXPECT_EQ(client->sessions[0].state, RuntimeSessionState::Lost);
  EXPECT_EQ(writeFrameToAgent(*client, "{}").error(), Error::ProcessLost);
}

// An agent that exits at once (so its output is at its end, and a read is
// never waited for) whose pipes fail as the test says: the faults come from
// the Io, so no agent has to be made to misbehave at the right moment.
class FaultyAgent : public ::testing::Test {
 protected:
  static constexpr const char* kProgram = "/bin/true";

  // Reports a spawn failure through EXPECT and returns nullptr, so the test's ASSERT stops it.
  std::unique_ptr<ProcessClient> spawn() {
    ProcessLaunch launch;
    launch.argv = {kProgram};
    auto client = spawnProcessClient(io, launch);
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }

  // Faults are keyed by the program path, so a fault set for kProgram hits this agent's pipes and
  // spawn.
  testing::FaultyIo io;
};

TEST_F(FaultyAgent, AgentThatExitedFailsTheWriteAndIsEnded) {
  auto client = spawn();
  ASSERT_TRUE(client);
  // The write error comes back unchanged, and the failed write still ends the agent.
  io.failOn(testing::IoOp::Write, kProgram, Error::BrokenPipe);
  EXPECT_EQ(writeFrameToAgent(*client, "{}").error(), Error::BrokenPipe);
  EXPECT_TRUE(client->terminated);
}

TEST_F(FaultyAgent, SpawnFailureIsReturnedAsItIs) {
  io.failOn(testing::IoOp::Spawn, kProgram, Error::SystemResources);
  ProcessLaunch launch;
  launch.argv = {kProgram};
  // The Io's spawn error is returned as it is, without being mapped to another error.
  EXPECT_EQ(spawnProcessClient(io, launch).error(), Error::SystemResources);
}

// A failed wait is Canceled, a failed read its own error; only a failed
// write ends the agent, since a reader's caller decides that itself.
TEST_F(FaultyAgent, PipeFailures) {
  struct Case {
    const char* name;
    testing::IoOp failing;
    bool writing;
    Error expected;
    bool ended;
  };
  // A failed wait to write is Canceled and ends the agent. A failed wait to read is also Canceled
  // but leaves it running, and a failed read keeps its own error and leaves it running.
  const std::vector<Case> cases = {
      {"wait to write", testing::IoOp::WaitReady, true, Error::Canceled, true},
      {"wait to read", testing::IoOp::WaitReady, false, Error::Canceled, false},
      {"read", testing::IoOp::Read, false, Error::InputOutput, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = spawn();
    ASSERT_TRUE(client);
    // Whatever the wait fails with, the caller sees Canceled.
    io.failOn(c.failing, kProgram, Error::InputOutput);
    std::array<char, 16> buffer{};
    // The read deadline is 60 s away, so Canceled here comes from the injected wait failure, not
    // from a time-out.
    const Error error = c.writing
                            ? writeFrameToAgent(*client, "{}").error()
                            : readAgentOutput(*client, buffer, saturatingAddMs(monotonicMs(io), 60'000)).error();
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(client->terminated, c.ended);
    EXPECT_EQ(client->pid.has_value(), !c.ended);
    // Clearing the fault lets the next case spawn its client without it.
    io.fault = nullptr;
  }
}

TEST(ProcessClientTerminate, OpenSessionsGetOneLostObservation) {
  PosixIo io;
  auto client = spawnShellAgent(io, "exec sleep 60");
  ASSERT_TRUE(client);
  // All three flags are set so that three sessions can share the process.
  client->capabilities.initialized = client->capabilities.multiplexing = client->multipleSessions = true;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(registerClientSession(*client, id, RuntimeSessionState::Running));
  // Session b is Closed and should get nothing. Session a has an open prompt and a queued Thought,
  // which the lost observation replaces.
  client->sessions[1].state = RuntimeSessionState::Closed;
  client->sessions[0].openPrompt = true;
  auto queued = observationOf(ObservationKind::Thought, std::nullopt);
  ASSERT_TRUE(appendObservation(client->sessions[0], queued).has_value());

  ASSERT_TRUE(terminateProcessClient(*client).has_value());
  EXPECT_FALSE(client->pid.has_value());
  for (std::size_t i : {0u, 2u}) {
    const ClientSession& s = client->sessions[i];
    EXPECT_EQ(s.state, RuntimeSessionState::Lost);
    EXPECT_TRUE(s.lostMark);
    EXPECT_FALSE(s.openPrompt);
    ASSERT_EQ(s.observations.size(), 1u);
    EXPECT_EQ(s.observations[0].body.kind, ObservationKind::State);
    EXPECT_EQ(s.observations[0].body.state, RuntimeSessionState::Lost);
    EXPECT_EQ(s.observations[0].body.stopReason, "runtime_process_lost");
    EXPECT_EQ(s.observations[0].body.lossScope, LossScope::Process);
    EXPECT_EQ(s.queuedBytes, 1u);
  }
  EXPECT_TRUE(client->sessions[1].observations.empty());

  client->sessions[0].observations.clear();
  // The client is already lost, so a second terminate queues nothing, even on a queue that has
  // been emptied.
  ASSERT_TRUE(terminateProcessClient(*client).has_value());
  EXPECT_TRUE(client->sessions[0].observations.empty());
}

TEST(ProcessClientOwner, ForeignThreadsAreRefused) {
  PosixIo io;
  auto client = spawnShellAgent(io, "exec sleep 60");
  ASSERT_TRUE(client);
  std::optional<Error> writeError;
  std::optional<Error> terminateError;
  // The calls come from a new thread with another Linux thread id, so both are refused with
  // NotProcessOwner.
  std::thread([&] {
    writeError = writeFrameToAgent(*client, "{}").error();
    terminateError = terminateProcessClient(*client).error();
  }).join();
  EXPECT_EQ(writeError, Error::NotProcessOwner);
  EXPECT_EQ(terminateError, Error::NotProcessOwner);
  // The refused terminate left lost false. The client is later destroyed on its owner thread, so
  // the destructor does not abort.
  EXPECT_FALSE(client->lost);
}

TEST(ProcessClientOwnerDeathTest, TeardownOffTheOwnerThreadAborts) {
  // The threadsafe style runs the death statement in a fresh child process, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client is deleted on a second thread, so its destructor writes the message to standard
  // error and aborts; EXPECT_DEATH matches that text.
  EXPECT_DEATH(
      {
        PosixIo io;
        auto* client = new ProcessClient(io, currentThreadId());
        std::thread([client] { delete client; }).join();
      },
      "ACP ProcessClient deinitialized by non-owner thread");
}

}  // namespace
}  // namespace orvex::divida
