// The keeper through its real socket: a real bash on a real pseudo-terminal,
// the built program started as a keeper, a test client speaking frames.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/support/process.h"
#include "common/posix/unique_fd.h"
#include "tests/support/build_paths.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/session_meta.h"
#include "zuza/keeper/replay_ring.h"
#include "zuza/keeper/testing/keeper_fixture.h"

namespace orvex::zuza::testing {
namespace {

// A valid id of 32 lower-case hex characters. The same text in upper case is refused as
// InvalidSessionId.
const std::string kId = "0123456789abcdef0123456789abcdef";
// A second valid id, for runs that need two keepers at once.
const std::string kOtherId = "00000000000000000000000000000001";

// The lock file stays after a session ends, together with the log.
std::string lockName(const std::string& id) { return id + ".sock.lock"; }

// Default options with only the command set.
SpawnOptions withCommand(const std::string& command) {
  SpawnOptions options;
  options.cmd = command;
  return options;
}

SpawnOptions withCwd(const std::string& cwd) {
  SpawnOptions options;
  options.cwd = cwd;
  return options;
}

// The replay bytes seed seen, so "hi" counts even when it was printed before the attach. Exit must
// be the last frame. Once the session has ended, only the log and lock files remain.
TEST_F(KeeperTest, ShellOutputReplayAndExitStatus) {
  startOrFail(kId, "echo hi; sleep 1; exit 3");
  TestClient client = connect(kId);
  TestClient::Replay replay = client.attach();
  client.seen = replay.bytes;
  ASSERT_TRUE(client.readUntilClosed());
  EXPECT_NE(client.seen.find("hi"), std::string::npos);
  ASSERT_TRUE(client.exitStatus);
  EXPECT_EQ(*client.exitStatus, 3u);
  EXPECT_EQ(client.frameTypes.back(), typeByte(FrameType::Exit)) << "exit is the last frame";
  ASSERT_TRUE(waitUntil([&] { return dirEntries() == std::vector<std::string>{kId + ".log", lockName(kId)}; }))
      << "socket and metadata are removed; the lock and log files stay";
  EXPECT_TRUE(logHas(kId, "info(keeper): keeper listening session=" + kId + " pid="));
}

// The metadata written at start-up carries the start size, cwd and lease generation, with
// last_attached_at at 0. The socket is created with mode 0600.
TEST_F(KeeperTest, MetadataPublishedWhileRunning) {
  SpawnOptions options;
  options.cmd = "sleep 1000";
  options.cols = 100;
  options.rows = 30;
  options.cwd = dir().path();
  options.workspace_id = "11111111-2222-3333-4444-555555555555";
  options.replica_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  options.lease_generation = 5;
  auto ready = start(kId, options);
  ASSERT_TRUE(ready && *ready) << logText(kId);
  SessionInfo info = parseSessionMeta(readFile(dir().file(kId + ".meta")), kId);
  EXPECT_TRUE(info.metadata_ok);
  EXPECT_EQ(info.cols, 100);
  EXPECT_EQ(info.rows, 30);
  EXPECT_EQ(info.last_attached_at, 0);
  EXPECT_EQ(info.cwd, dir().path());
  EXPECT_EQ(info.lease_generation, 5u);
  struct stat st {};
  ASSERT_EQ(::stat(socketPath(kId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first attach records the time and the new size.
  TestClient client = connect(kId);
  client.attach(120, 40);
  // Polls because the metadata is written only after the replay has been flushed.
  ASSERT_TRUE(waitUntil([&] {
    SessionInfo now = parseSessionMeta(readFile(dir().file(kId + ".meta")), kId);
    return now.cols == 120 && now.rows == 40 && now.last_attached_at.value_or(0) > 0;
  }));
}

// A signal N is reported as 128 + N, so kill -9 gives 137. Unattached clients are closed without
// an Exit frame, so the sleep lets the client attach before the shell exits.
TEST_F(KeeperTest, ShellExitCodes) {
  struct Case {
    std::string command;
    uint32_t status;
  };
  const Case cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}};
  for (const auto& c : cases) {
    startOrFail(kId, "sleep 1; " + c.command);
    TestClient client = connect(kId);
    client.attach();
    ASSERT_TRUE(client.readUntilClosed()) << c.command;
    EXPECT_EQ(client.exitStatus, c.status) << c.command;
    // Waits for the end so the next case can reuse kId.
    ASSERT_TRUE(waitForSessionEnd(kId));
  }
}

// The Shutdown comes from a second client that only said hello. Forced (1) ends the shell with 137
// and graceful (0) with 143. Only the attached client receives the Exit frame.
TEST_F(KeeperTest, ShutdownRequests) {
  struct Case {
    uint8_t mode;
    uint32_t status;
  };
  for (const Case c : {Case{1, 137}, Case{0, 143}}) {
    startOrFail(kId, "sleep 1000");
    TestClient attached = connect(kId);
    attached.attach();
    TestClient requester = connect(kId);
    requester.hello();
    requester.send(FrameType::Shutdown, Bytes{c.mode});
    auto ack = requester.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, typeByte(FrameType::ShutdownAck));
    ASSERT_TRUE(attached.readUntilClosed());
    EXPECT_EQ(attached.exitStatus, c.status) << int(c.mode);
    ASSERT_TRUE(waitForSessionEnd(kId));
  }
}

// An empty command runs an interactive login shell. The terminal echoes the typed line, so the
// checks look for the computed "[42]", which the echoed text does not contain. stty size prints
// rows, then columns.
TEST_F(KeeperTest, InteractiveLoginShellEchoesInput) {
  startOrFail(kId, "");
  TestClient client = connect(kId);
  client.attach();
  client.input("echo \"[$((6*7))]\"\n");
  EXPECT_TRUE(client.readOutputUntil("[42]")) << client.seen;
  client.input("stty size\n");
  EXPECT_TRUE(client.readOutputUntil("24 80")) << client.seen;
  client.send(FrameType::Resize, encodeWinsize(132, 43));
  client.input("stty size\n");
  EXPECT_TRUE(client.readOutputUntil("43 132")) << client.seen;
  client.input("exit 5\n");
  ASSERT_TRUE(client.readUntilClosed());
  EXPECT_EQ(client.exitStatus, 5u);
}

// Per-frame behaviour on one keeper: each row opens a fresh connection.
TEST_F(KeeperTest, FrameHandlingTable) {
  // Every row uses the same long-running keeper; only the connection is new.
  startOrFail(kId, "sleep 1000");
  struct Case {
    std::function<void(TestClient&)> act;
    std::optional<Bytes> firstFrame;  // the whole first frame expected, if any
    bool closed;
    std::string logLine;
    const char* what;
  };
  auto frame = [](FrameType type, Bytes payload = {}) { return encodeFrame(typeByte(type), payload); };
  const Case cases[] = {
      {[](TestClient& c) { c.hello(2); }, Bytes{0, 0, 0, 2, 9, 1}, true, "warning(keeper): client proto v2 != keeper v1; rejecting",
       "hello version 2"},
      {[](TestClient& c) { c.send(FrameType::Hello); }, Bytes{0, 0, 0, 2, 9, 1}, true, "client proto v0 != keeper v1",
       "empty hello is version 0"},
      {[](TestClient& c) { c.send(FrameType::Attach, encodeWinsize(0, 24)); }, std::nullopt, true,
       " err=InvalidWinsize revents=0x", "attach with 0 columns"},
      {[](TestClient& c) { c.input("x"); }, std::nullopt, true, " err=NotAttached ", "input before attach"},
      {[](TestClient& c) { c.send(FrameType::Resize, encodeWinsize(80, 24)); }, std::nullopt, true, " err=NotAttached ",
       "resize before attach"},
      {[](TestClient& c) { c.send(FrameType::Shutdown, Bytes{2}); }, std::nullopt, true, " err=InvalidShutdownRequest ",
       "shutdown payload 2"},
      {[](TestClient& c) { c.sendRaw(Bytes{0, 0, 0x40, 0x02, 2}); }, std::nullopt, true, " err=FrameTooLarge ",
       "L = 0x4002"},
      {[](TestClient& c) { c.sendRaw(Bytes{0, 0, 0, 0, 2}); }, std::nullopt, true,
       " err=InvalidFrameLength revents=0x1 clients=", "L = 0"},
      {[](TestClient& c) { c.send(FrameType::Ping); }, frame(FrameType::Pong), false, "", "ping"},
      {[](TestClient& c) {
         c.hello();
         c.send(FrameType::Ping);
       },
       frame(FrameType::Pong), false, "", "a matching hello gets no answer"},
      {[](TestClient& c) {
         Bytes request{1, 0x07};
         request.resize(82 + 1, 'x');
         c.send(FrameType::PortableTakeover, request);
       },
       frame(FrameType::TakeoverRejected, Bytes{5}), false, "", "malformed takeover request"},
      {[](TestClient& c) { c.send(FrameType::PortableTakeover, Bytes{1, 0}); }, frame(FrameType::TakeoverRejected, Bytes{1}),
       false, "", "empty takeover request against a keeper without metadata"},
      {[](TestClient& c) {
         c.attach();
         c.send(FrameType::PortableTakeover, Bytes{1, 0});
       },
       std::nullopt, true, " err=AlreadyAttached ", "takeover after attach"},
      {[](TestClient& c) { c.send(static_cast<FrameType>(99)); c.send(FrameType::Ping); }, frame(FrameType::Pong), false, "",
       "unknown types are ignored"},
  };
  // Rows expected to close are read to end of file. The rest must still answer a ping afterwards.
  for (const auto& c : cases) {
    TestClient client = connect(kId);
    c.act(client);
    if (c.firstFrame) {
      auto got = client.next();
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(encodeFrame(got->type, got->payload), *c.firstFrame) << c.what;
    }
    if (c.closed) {
      EXPECT_TRUE(client.readUntilClosed()) << c.what;
    } else {
      // Still served: a ping is answered.
      client.send(FrameType::Ping);
      auto pong = client.next();
      ASSERT_TRUE(pong) << c.what;
      EXPECT_EQ(pong->type, typeByte(FrameType::Pong)) << c.what;
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logHas(kId, c.logLine)) << c.what << "\n" << logText(kId);
    }
  }
  // The largest client frame is accepted.
  TestClient big = connect(kId);
  big.attach();
  big.send(FrameType::Input, Bytes(kMaxClientPayload, ' '));
  big.send(FrameType::Ping);
  bool ponged = false;
  while (!ponged) {
    auto f = big.next();
    ASSERT_TRUE(f);
    ponged = f->type == typeByte(FrameType::Pong);
  }
}

// A takeover with the keeper's own metadata succeeds and keeps the connection open. A client
// holding generation 7 against the keeper's 5 gets StalePortableKeeper and a message on the pipe.
TEST_F(KeeperTest, TakeoverAgainstTheKeepersMetadata) {
  SpawnOptions options;
  options.cmd = "sleep 1000";
  options.workspace_id = "11111111-2222-3333-4444-555555555555";
  options.replica_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  options.lease_generation = 5;
  auto ready = start(kId, options);
  ASSERT_TRUE(ready && *ready) << logText(kId);
  PortableMetadata own{options.workspace_id, options.replica_id, 5, "", "", ""};

  {
    auto fd = connectSocketPath(socketPath(kId));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeFrame(fd->get(), FrameType::Hello, Bytes{kProtocolVersion}));
    EXPECT_TRUE(clientTakeoverExchange(*fd, own));
    EXPECT_TRUE(fd->valid());
  }
  PortableMetadata newer = own;
  newer.lease_generation = 7;
  auto fd = connectSocketPath(socketPath(kId));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(writeFrame(fd->get(), FrameType::Hello, Bytes{kProtocolVersion}));
  auto messages = openPipe();
  ASSERT_TRUE(messages);
  EXPECT_EQ(clientTakeoverExchange(*fd, newer, messages->write.get()).error(), Error::StalePortableKeeper);
  // Closing the write end makes the read return at once even when nothing was written.
  messages->write.reset();
  char buffer[256];
  ssize_t n = ::read(messages->read.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "orvex-zuza: portable_metadata_stale expected_generation=7 observed_generation=5\n");
}

// isSocketLive's probe connects and closes. The keeper logs EndOfStream and then the poll drop,
// with clients=1 because the count is taken before removal.
TEST_F(KeeperTest, ProbeConnectionsAreLoggedAsDropped) {
  startOrFail(kId, "sleep 1000");
  ASSERT_TRUE(isSocketLive(socketPath(kId)));
  EXPECT_TRUE(logHas(kId, " err=EndOfStream revents=0x"));
  EXPECT_TRUE(logHas(kId, " poll revents=0x11 clients=1\n")) << logText(kId);
}

// SIGTERM to the keeper is passed on to the shell; a shell that ignores it
// (an interactive login bash) keeps the session alive.
TEST_F(KeeperTest, TerminateSignalGoesToTheShell) {
  // The end-to-end suite covers a signal that arrives before the command
  // runs; here the command is running.
  startOrFail(kId, "echo COMMAND-RUNS; sleep 1000");
  // The command is running, so SIGTERM reaches sleep and the session ends with 128 + 15.
  TestClient client = connect(kId);
  client.seen = client.attach().bytes;
  ASSERT_TRUE(client.readOutputUntil("COMMAND-RUNS"));
  ASSERT_EQ(::kill(pidsOf(kId)->first, SIGTERM), 0);
  ASSERT_TRUE(client.readUntilClosed()) << logText(kId);
  EXPECT_EQ(client.exitStatus, 143u);
  ASSERT_TRUE(waitForSessionEnd(kId));

  // A login bash survives the same SIGTERM and exits only on its own "exit 6".
  startOrFail(kId, "");
  TestClient login = connect(kId);
  login.attach();
  login.input("echo \"[$((1+1))]\"\n");
  ASSERT_TRUE(login.readOutputUntil("[2]"));
  ASSERT_EQ(::kill(pidsOf(kId)->first, SIGTERM), 0);
  login.input("echo \"[$((2+2))]\"\n");
  EXPECT_TRUE(login.readOutputUntil("[4]")) << "the session lives on";
  login.input("exit 6\n");
  ASSERT_TRUE(login.readUntilClosed());
  EXPECT_EQ(login.exitStatus, 6u);
}

// Both unattached clients are closed at the 2000 ms deadline. Timing starts after the ping, so the
// test only asks for at least 1500 ms. An attached client outlives 2500 ms of silence.
TEST_F(KeeperTest, HandshakeDeadline) {
  startOrFail(kId, "sleep 1000");
  TestClient idle = connect(kId);
  TestClient pinger = connect(kId);
  pinger.send(FrameType::Ping);
  ASSERT_TRUE(pinger.next());
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.readUntilClosed());
  EXPECT_TRUE(pinger.readUntilClosed()) << "a ping does not count as attaching";
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  EXPECT_TRUE(logHas(kId, "info(keeper): client handshake timed out fd="));
  TestClient attached = connect(kId);
  attached.attach();
  attached.input("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  attached.send(FrameType::Ping);
  bool ponged = false;
  while (!ponged) {
    auto f = attached.next();
    ASSERT_TRUE(f) << "an attached client is never timed out";
    ponged = f->type == typeByte(FrameType::Pong);
  }
}

// 32 attached clients fill the table, and the next connection is closed at accept. Input from
// client 7 reaches every client, and exit 9 from client 31 reaches them all.
TEST_F(KeeperTest, ThirtyTwoClientsAndTheThirtyThirdRefused) {
  startOrFail(kId, "");
  std::vector<TestClient> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(connect(kId));
    clients.back().attach();
  }
  TestClient extra = connect(kId);
  EXPECT_TRUE(extra.readUntilClosed());
  EXPECT_TRUE(logHas(kId, "warning(keeper): rejecting client; at max_clients=32"));

  clients[7].input("echo \"[$((40+2))]\"\n");
  for (auto& c : clients) EXPECT_TRUE(c.readOutputUntil("[42]")) << "every attached client sees the output";
  clients[31].input("exit 9\n");
  for (auto& c : clients) {
    EXPECT_TRUE(c.readUntilClosed());
    EXPECT_EQ(c.exitStatus, 9u);
  }
}

// The slow client never reads, so its socket buffer and then its queue fill until the keeper
// removes it with OutputBackpressure. The fast client stays served throughout.
TEST_F(KeeperTest, SlowClientIsDroppedWhileOthersGoOn) {
  // About 20 MB, one chunk each time the fast client asks for it: the fast
  // client never falls behind by more than a chunk however busy the machine
  // is, while the slow one falls behind by all of it.
  startOrFail(kId,
              "for i in $(seq 1 40); do read ack; head -c 500000 /dev/zero | tr '\\0' x; echo \"<chunk $i>\"; done; "
              "echo; echo END-OF-FLOOD; sleep 1000");
  TestClient slow = connect(kId);
  slow.attach();
  TestClient fast = connect(kId);
  fast.attach();
  // Descriptors as the keeper numbered them, from its "client attached" lines.
  std::string log = logText(kId);
  size_t first = log.find("client attached fd=");
  size_t second = log.find("client attached fd=", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  // 19 is the length of "client attached fd=", so the number starts right after it.
  int slowFd = std::stoi(log.substr(first + 19));
  int fastFd = std::stoi(log.substr(second + 19));
  // The slow client never reads; the fast one reads each chunk before it
  // asks for the next.
  for (int chunk = 1; chunk <= 40; ++chunk) {
    fast.input("\n");
    ASSERT_TRUE(fast.readOutputUntil("<chunk " + std::to_string(chunk) + ">", 120000))
        << chunk << " " << fast.seen.size() << "\n" << logText(kId);
  }
  ASSERT_TRUE(fast.readOutputUntil("END-OF-FLOOD", 120000)) << fast.seen.size() << "\n" << logText(kId);
  EXPECT_GE(fast.seen.size(), 20000000u);
  EXPECT_TRUE(logHas(kId, "info(keeper): client output queue full fd=" + std::to_string(slowFd) + " err=OutputBackpressure\n"))
      << logText(kId);
  EXPECT_EQ(logText(kId).find("queue full fd=" + std::to_string(fastFd) + " "), std::string::npos) << logText(kId);
  EXPECT_TRUE(slow.readUntilClosed(60000)) << "the slow client's connection ends";
  fast.send(FrameType::Ping);
  bool ponged = false;
  while (!ponged) {
    auto f = fast.next();
    ASSERT_TRUE(f);
    ponged = f->type == typeByte(FrameType::Pong);
  }
}

// After more than kReplayRingSize bytes of output, a late attach gets exactly the last
// kReplayRingSize bytes.
TEST_F(KeeperTest, ReplayIsTheLastMebibyteSplitAtTheWrapPoint) {
  startOrFail(kId, "sleep 2; seq 1 300000; echo END-OF-SEQ; sleep 1000");
  TestClient witness = connect(kId);
  TestClient::Replay early = witness.attach();
  witness.seen = early.bytes;
  ASSERT_TRUE(witness.readOutputUntil("END-OF-SEQ\r\n", 120000));
  // Nothing more is printed after the marker (sleep is silent).
  const std::string& all = witness.seen;
  ASSERT_GT(all.size(), kReplayRingSize);

  TestClient late = connect(kId);
  TestClient::Replay replay = late.attach();
  EXPECT_EQ(replay.bytes.size(), kReplayRingSize);
  EXPECT_TRUE(replay.bytes == all.substr(all.size() - kReplayRingSize)) << "byte-exact suffix";

  // For example, a total of kReplayRingSize + 100 puts the wrap at 100: the older part holds
  // kReplayRingSize - 100 bytes and the newer part 100, each cut into frames of at most
  // kMaxOutputPayload.
  size_t position = all.size() % kReplayRingSize;
  std::vector<size_t> expected;
  for (size_t part : {kReplayRingSize - position, position}) {
    for (size_t left = part; left > 0;) {
      size_t n = std::min(left, kMaxOutputPayload);
      expected.push_back(n);
      left -= n;
    }
  }
  EXPECT_EQ(replay.frameSizes, expected) << "frames of at most 32 KiB, none across the wrap point";
}

// The second keeper cannot take the session lock; its failure is logged as WouldBlock, and the
// first keeper goes on serving.
TEST_F(KeeperTest, SecondKeeperIsRefused) {
  startOrFail(kId, "sleep 1000");
  auto second = start(kId, withCommand("sleep 1000"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(logHas(kId, "error: keeper.run failed: WouldBlock"));
  EXPECT_TRUE(isSocketLive(socketPath(kId))) << "the live keeper is untouched";
}

// An unusable SHELL fails after fork and is logged with its reason, and only the log and lock
// files remain. A missing cwd fails as FileNotFound before any keeper, or even a log file, exists.
TEST_F(KeeperTest, StartUpFailures) {
  ::setenv("SHELL", "/nonexistent/shell", 1);
  auto noShell = start(kId, SpawnOptions{});
  ::setenv("SHELL", "/bin/bash", 1);
  ASSERT_TRUE(noShell);
  EXPECT_FALSE(*noShell);
  EXPECT_TRUE(logHas(kId, "error(keeper): shell exec failed pid="));
  EXPECT_TRUE(logHas(kId, " reason=FileNotFound\n"));
  EXPECT_TRUE(logHas(kId, "error: keeper.run failed: ShellExecFailed\n"));
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{kId + ".log", lockName(kId)}));

  EXPECT_EQ(start(kOtherId, withCwd(dir().file("missing"))).error(), Error::FileNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir().file(kOtherId + ".log"))) << "nothing was started";
}

// A keeper program that never reports: killed with its process group after
// 5000 ms. One that exits without a byte, or cannot be executed, is not
// ready, which is no error.
TEST_F(KeeperTest, ReadyReportOutcomes) {
  // The script records its pid and then hangs without reporting, so the start times out; the pid
  // must afterwards be a zombie or gone.
  std::string hanging = dir().file("hanging.sh");
  std::string pidFile = dir().file("hanging.pid");
  writeFile(hanging, "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(hanging.c_str(), 0700), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(spawnKeeperProgram(hanging, kId, SpawnOptions{}).error(), Error::KeeperStartupTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  pid_t pid = std::stoi(readFile(pidFile));
  EXPECT_TRUE(waitUntil([&] {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the hanging keeper was killed";

  // A program that exits without writing a byte, or one that cannot run, counts as not ready and
  // is no error.
  EXPECT_EQ(spawnKeeperProgram("/bin/true", kId, SpawnOptions{}), false);
  EXPECT_EQ(spawnKeeperProgram(dir().file("no-such-program"), kId, SpawnOptions{}), false);
}

TEST_F(KeeperTest, SocketPathLengthLimit) {
  // <dir>/<id>.sock of 107 bytes works; 108 bytes does not.
  std::string base = dir().path() + "/";
  for (size_t total : {size_t{107}, size_t{108}}) {
    // For 107: 107 - 1 - (32 + 5) = 69 characters of directory, plus "/", the id and ".sock".
    size_t dirLength = total - 1 - (kId.size() + 5);
    std::string sessionDir = base + std::string(dirLength - base.size(), 'd') ;
    // A different last character keeps the 108-byte directory apart from the 107-byte one already
    // made.
    if (total == 108) sessionDir.back() = 'e';
    ASSERT_EQ(::mkdir(sessionDir.c_str(), 0700), 0);
    ::setenv("ORVEX_ZUZA_DIR", sessionDir.c_str(), 1);
    auto ready = spawnKeeperProgram(orvex::e2e::builtPath("zuza/orvex-zuza"), kId, withCommand("exit 0"));
    ::setenv("ORVEX_ZUZA_DIR", dir().path().c_str(), 1);
    ASSERT_TRUE(ready);
    std::string log = readFile(sessionDir + "/" + kId + ".log");
    if (total == 108) {
      EXPECT_FALSE(*ready);
      // The failure reaches the ready pipe and the log from one process in
      // no fixed order: wait for the line rather than read it once.
      EXPECT_TRUE(waitUntil([&] {
        log = readFile(sessionDir + "/" + kId + ".log");
        return log.find("keeper.run failed: PathTooLong") != std::string::npos;
      })) << log;
    } else {
      EXPECT_EQ(log.find("keeper.run failed"), std::string::npos) << log;
      EXPECT_NE(log.find("keeper listening"), std::string::npos) << log;
      ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(sessionDir + "/" + kId + ".sock"); }));
    }
  }
}

// A keeper killed with SIGKILL leaves its socket and metadata behind. The shell, the second pid,
// is killed separately, and a new keeper replaces the stale socket.
TEST_F(KeeperTest, StaleFilesAfterKeeperIsKilled) {
  startOrFail(kId, "sleep 1000");
  auto pids = pidsOf(kId);
  ASSERT_TRUE(pids);
  ASSERT_EQ(::kill(pids->first, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !isSocketLive(socketPath(kId)); }));
  EXPECT_EQ(dirEntries(), (std::vector<std::string>{kId + ".log", kId + ".meta", kId + ".sock", lockName(kId)}))
      << "a killed keeper leaves its socket and metadata behind";
  ::kill(pids->second, SIGKILL);

  startOrFail(kId, "sleep 1000");
  EXPECT_TRUE(isSocketLive(socketPath(kId))) << "the stale socket was replaced";
  auto fresh = pidsOf(kId);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->first, pids->first);
}

// With TERM unset, the shell sees xterm-256color and COLORTERM=truecolor, and TERMINFO is removed.
// A TERM of screen is kept together with its TERMINFO, and no COLORTERM is added. The environment
// is restored after each start.
TEST_F(KeeperTest, TerminalEnvironmentFixUp) {
  ::unsetenv("TERM");
  ::setenv("TERMINFO", "/nowhere", 1);
  startOrFail(kId, "echo \"T=$TERM C=$COLORTERM I=${TERMINFO-unset}\"; sleep 1000");
  ::setenv("TERM", "xterm-256color", 1);
  ::unsetenv("TERMINFO");
  ::unsetenv("COLORTERM");
  TestClient client = connect(kId);
  client.seen = client.attach().bytes;
  EXPECT_TRUE(client.readOutputUntil("T=xterm-256color C=truecolor I=unset")) << client.seen;

  ::setenv("TERM", "screen", 1);
  ::setenv("TERMINFO", "/kept", 1);
  startOrFail(kOtherId, "echo \"T=$TERM C=${COLORTERM-unset} I=${TERMINFO-unset}\"; sleep 1000");
  ::setenv("TERM", "xterm-256color", 1);
  ::unsetenv("TERMINFO");
  TestClient other = connect(kOtherId);
  other.seen = other.attach().bytes;
  EXPECT_TRUE(other.readOutputUntil("T=screen C=unset I=/kept")) << other.seen;
}

// The keeper's own argument checks, through the built program.
TEST_F(KeeperTest, KeeperArgumentErrors) {
  // changes holds pairs of index and value, the index counting from the session id; the base
  // arguments use "9" as the ready descriptor.
  auto args = [](std::vector<std::string> changes) {
    std::vector<std::string> a = {orvex::e2e::builtPath("zuza/orvex-zuza"), "--keeper-exec", kId, "80", "24", "", "", "9", "", "", "", "", "", ""};
    for (size_t i = 0; i < changes.size(); i += 2) a[2 + std::stoul(changes[i])] = changes[i + 1];
    return a;
  };
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // One word short and one word over both give BadKeeperArgs.
  std::vector<std::string> eleven = args({});
  eleven.pop_back();
  std::vector<std::string> thirteen = args({});
  thirteen.push_back("");
  const Case cases[] = {
      {eleven, "error: BadKeeperArgs\n"},
      {thirteen, "error: BadKeeperArgs\n"},
      {args({"0", "0123456789ABCDEF0123456789abcdef"}), "error: InvalidSessionId\n"},
      {args({"1", "0"}), "error: InvalidDimension\n"},
      {args({"2", "0"}), "error: InvalidDimension\n"},
      {args({"1", "65536"}), "error: Overflow\n"},
      {args({"1", "x"}), "error: InvalidCharacter\n"},
      {args({"5", "-1"}), "error: InvalidReadyFd\n"},
      {args({"5", ""}), "error: InvalidCharacter\n"},
      {args({"8", "-1"}), "error: Overflow\n"},
      {args({"6", "11111111-2222-3333-4444-555555555555"}), "error: IncompleteLeaseMetadata\n"},
  };
  for (const auto& c : cases) {
    e2e::ProcessOptions options;
    options.argv = c.argv;
    options.stdinMode = e2e::InputMode::DevNull;
    auto result = e2e::runProcess(options);
    EXPECT_TRUE(result.exited(1)) << c.err << e2e::describe(result);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir().file(kId + ".log"))) << "argument errors start nothing";
}

// Runs --keeper-exec directly (optionally as uid 65534) with the write end
// of a ready pipe on descriptor 3 and nothing else inherited.
struct DirectKeeper {
  pid_t pid = -1;
  UniqueFd ready;

  DirectKeeper() = default;
  DirectKeeper(DirectKeeper&& other) noexcept : pid(std::exchange(other.pid, -1)), ready(std::move(other.ready)) {}
  ~DirectKeeper() {
    // A keeper left running by a failed assertion is ended by its exact pid.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Returns 0 on end of file or error, so 0 means the keeper sent no report.
  char readyByte() {
    char byte = 0;
    return ::read(ready.get(), &byte, 1) == 1 ? byte : 0;
  }
  // Gives the exit code, or 128 plus the signal number, the same rule runKeeper uses for the
  // shell.
  int wait() {
    int status = 0;
    if (::waitpid(std::exchange(pid, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The child places the ready pipe's write end on descriptor 3 to match the "3" argument, and
// optionally runs through setpriv as uid and gid 65534. The parent closes its own write end, so
// end of file depends only on the keeper. 126 is the exit status when exec fails.
DirectKeeper startDirectKeeper(const std::string& sessionDir, const std::string& command, bool unprivileged) {
  auto ready = openPipe();
  EXPECT_TRUE(ready);
  DirectKeeper keeper;
  const std::string zuza = orvex::e2e::builtPath("zuza/orvex-zuza");
  keeper.pid = ::fork();
  if (keeper.pid == 0) {
    ::dup2(ready->write.get(), 3);  // dup2 clears close-on-exec on the copy only
    ::setenv("ORVEX_ZUZA_DIR", sessionDir.c_str(), 1);
    std::vector<const char*> argv;
    if (unprivileged) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<const char*> rest = {zuza.c_str(), "--keeper-exec", kId.c_str(), "80", "24", command.c_str(), "",
                                     "3", "", "", "", "", "", ""};
    argv.insert(argv.end(), rest.begin(), rest.end());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(126);
  }
  ready->write.reset();
  keeper.ready = std::move(ready->read);
  return keeper;
}

// After 'R', end of file shows that neither the keeper nor the shell still holds the write end. A
// forced shutdown then gives 137 both to the client and as the keeper's exit code.
TEST_F(KeeperTest, ReadyPipeIsNotInheritedByTheShell) {
  DirectKeeper keeper = startDirectKeeper(dir().path(), "sleep 1000", false);
  ASSERT_EQ(keeper.readyByte(), 'R');
  // End of file arrives only when no process holds the write end any more:
  // the keeper closed it, and the shell never had it.
  pollfd entry{keeper.ready.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, kWaitMs), 1);
  char extra = 0;
  EXPECT_EQ(::read(keeper.ready.get(), &extra, 1), 0);
  TestClient client = connect(kId);
  client.attach();
  TestClient stopper = connect(kId);
  stopper.hello();
  stopper.send(FrameType::Shutdown, Bytes{1});
  ASSERT_TRUE(client.readUntilClosed());
  EXPECT_EQ(client.exitStatus, 137u);
  EXPECT_EQ(keeper.wait(), 137) << "the keeper exits with the shell's code";
}

// Needs root. As uid 65534, the keeper fails in a root-owned 0700 directory and reports 'F' with
// status 1. In a directory owned by that uid it runs, its log is 65534's with mode 0600, and the
// directory's mode ends at 0700.
TEST_F(KeeperTest, UnprivilegedKeeperNeedsItsOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  ASSERT_EQ(::chmod(dir().path().c_str(), 0755), 0);
  std::string foreign = dir().file("root-owned");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  DirectKeeper refused = startDirectKeeper(foreign, "exit 0", true);
  EXPECT_EQ(refused.readyByte(), 'F');
  EXPECT_EQ(refused.wait(), 1);

  std::string own = dir().file("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  DirectKeeper served = startDirectKeeper(own, "sleep 2; exit 4", true);
  EXPECT_EQ(served.readyByte(), 'R');
  EXPECT_EQ(served.wait(), 4);
  struct stat st {};
  ASSERT_EQ(::stat((own + "/" + kId + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the directory is tightened to 0700";
}

}  // namespace
}  // namespace orvex::zuza::testing
