// The attach loop against a scripted keeper: each connection is one end of a
// socketpair whose other end the test fills with frames (and closes, to drop
// the connection). The terminal is a pipe for input and a temporary file for
// output, so every byte the loop writes can be compared.
#include "zuza/client/attach_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "zuza/client/replay_framer.h"
#include "zuza/core/frame.h"

namespace orvex::zuza {
namespace {

// Fixed markers make the expected terminal bytes known in advance; attach() passes them through
// setup.markers, so the loop never draws its own.
const ReplayMarkers kMarkers = makeReplayMarkers({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                                  0x98, 0x76, 0x54, 0x32, 0x10});
// The tests compare the whole terminal output against joins of these two strings, so each replay
// the loop frames shows up as S ... E.
const std::string S = kMarkers.start;
const std::string E = kMarkers.end;

// Turns a payload into the bytes the keeper would send, using the same encodeFrame the loop
// decodes. The result is a std::string so scripts can be joined with +.
std::string frame(FrameType type, std::string_view payload = {}) {
  const auto bytes = encodeFrame(typeByte(type), std::span<const uint8_t>(
                                                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return std::string(bytes.begin(), bytes.end());
}
std::string out(std::string_view bytes) { return frame(FrameType::Output, bytes); }
// The code goes out as four bytes, most significant first; each static_cast<char> keeps only the
// low eight bits of its shift. For example, exitFrame(7) carries 00 00 00 07.
std::string exitFrame(uint32_t code) {
  const std::string p{static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                      static_cast<char>(code)};
  return frame(FrameType::Exit, p);
}
// Replay announcements have empty payloads, so one copy of each serves every script.
const std::string kStart = frame(FrameType::ReplayStart);
const std::string kEnd = frame(FrameType::ReplayEnd);

// A write may take only part of the bytes, so the loop retries with the rest. A fatal assertion
// here returns only from this helper.
void writeAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Rewinds first, because the loop's writes left the file offset at the end. Reads until end of
// file or an error.
std::string readAll(int fd) {
  std::string data;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// One scripted connection: the client's end is handed to the loop, the
// keeper's end stays with the test.
struct Connection {
  // Handed to the loop by the fixture's handshake.
  UniqueFd client;
  // Kept by the test to write frames into; resetting it is how a script drops the connection.
  UniqueFd keeper;
};

// Both ends are in the same process, so buffers are enlarged to hold whole scripts. script()
// writes every frame before attach() starts reading, on the same thread, and a full buffer would
// block it for good.
Connection connection() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Room for the scripted frames before the loop starts reading.
  const int size = 8 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Terminal input is a pipe: the test writes inWrite_ and the loop reads inRead_. Output and errors
// go to unlinked temporary files, so everything the loop wrote can be read back after it returns.
class AttachFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    inRead_ = UniqueFd(fds[0]);
    inWrite_ = UniqueFd(fds[1]);
    // Unlinking right after mkstemp leaves the file reachable only through the descriptor.
    char name[] = "/tmp/zuza-attach-XXXXXX";
    outFd_ = UniqueFd(::mkstemp(name));
    ::unlink(name);
    char errName[] = "/tmp/zuza-attach-err-XXXXXX";
    errFd_ = UniqueFd(::mkstemp(errName));
    ::unlink(errName);
  }

  // The next connection the loop will get, scripted with `frames`.
  // `drop` closes the keeper's end after the frames.
  void script(std::string_view frames, bool drop = false) {
    // Connections are queued in order and filled now, before attach() runs. A dropped one gives
    // the client its frames and then end of stream.
    Connection c = connection();
    writeAllBytes(c.keeper.get(), frames);
    if (drop) c.keeper.reset();
    connections_.push_back(std::move(c));
  }

  // The default delay of 1 ms keeps reconnection tests from sitting out the real back-off. The
  // handshake counts every call, hands out queued client ends in order, and refuses once the queue
  // is used up. A refusal is what every reconnection attempt meets after the last script.
  Result<int> attach(std::function<int(int)> delay = [](int) { return 1; }, int attemptLimit = kReconnectAttemptLimit) {
    AttachSetup setup;
    setup.reconnectAttemptLimit = attemptLimit;
    setup.in = inRead_.get();
    // Lets a test swap in a terminal pipe that nobody reads.
    setup.out = outOverride_ >= 0 ? outOverride_ : outFd_.get();
    setup.err = errFd_.get();
    setup.markers = kMarkers;
    setup.reconnectDelay = std::move(delay);
    setup.handshake = [this]() -> Result<UniqueFd> {
      ++handshakes_;
      if (next_ >= connections_.size()) return fail(Error::ConnectionRefused);
      return std::move(connections_[next_++].client);
    };
    return runAttachment(std::move(setup));
  }

  std::string terminalOutput() { return readAll(outFd_.get()); }
  std::string errors() { return readAll(errFd_.get()); }
  int keeperFd(std::size_t i) { return connections_[i].keeper.get(); }

  UniqueFd inRead_, inWrite_, outFd_, errFd_;
  std::deque<Connection> connections_;
  // Index of the next queued connection; tests that run attach() again clear the queue and reset
  // this to 0.
  std::size_t next_ = 0;
  // Counts refused calls too, so one initial connection plus N reconnection attempts gives 1 + N.
  int handshakes_ = 0;
  int outOverride_ = -1;
};

// Two Output frames inside the announced replay come out as one run between S and E. Output after
// ReplayEnd is written bare, and the Exit payload 7 becomes the result.
TEST_F(AttachFixture, AnnouncedReplayIsFramedAndEndsWithTheShellsCode) {
  script(kStart + out("hist") + out("ory") + kEnd + out("live") + exitFrame(7));
  auto r = attach();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(terminalOutput(), S + "history" + E + "live");
}

// ReplayStart followed at once by ReplayEnd leaves the framer in Announced, and replay_end from
// Announced writes nothing.
TEST_F(AttachFixture, EmptyReplayWritesNoMarkers) {
  script(kStart + kEnd + out("$ ") + exitFrame(0));
  ASSERT_EQ(attach().value(), 0);
  EXPECT_EQ(terminalOutput(), "$ ");
}

// The cases show these rules. A four-byte value from 0 to 255 is the code itself. A value past
// 255, a short payload or an empty one gives 1. Bytes after the first four are ignored.
TEST_F(AttachFixture, ExitPayloadsMapToCodes) {
  struct Case {
    std::string payload;
    int code;
  };
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x00\x07", 4), 7},
      {std::string("\x00\x00\x00\xff", 4), 255},
      {std::string("\x00\x00\x01\x00", 4), 1},
      {std::string("\x00\x07", 2), 1},
      {"", 1},
      {std::string("\x00\x00\x00\x03\x09", 5), 3},
  };
  for (const Case& c : cases) {
    // Each case needs its own single connection, so the queue and next_ start over; terminal
    // output keeps accumulating but is not checked here.
    connections_.clear();
    next_ = 0;
    script(kStart + kEnd + frame(FrameType::Exit, c.payload));
    EXPECT_EQ(attach().value(), c.code) << "payload size " << c.payload.size();
  }
}

// The Output frame is already in the socket, yet nothing reaches the terminal: Exit ends the loop
// before later frames are handled.
TEST_F(AttachFixture, FramesAfterExitAreNotLookedAt) {
  script(kStart + kEnd + exitFrame(4) + out("never"));
  ASSERT_EQ(attach().value(), 4);
  EXPECT_EQ(terminalOutput(), "");
}

// The one-byte payload is the keeper's version. The second run shows that an empty payload is
// reported as v0.
TEST_F(AttachFixture, VersionMismatchPrintsTheKeepersVersionAndEndsWith3) {
  script(frame(FrameType::VersionMismatch, std::string("\x02", 1)));
  ASSERT_EQ(attach().value(), 3);
  EXPECT_EQ(errors(),
            "orvex-zuza: protocol mismatch (keeper v2, client v1); the daemon is a different build. Restart it "
            "(kill the session) to pick up the new binary.\n");
  connections_.clear();
  next_ = 0;
  ::ftruncate(errFd_.get(), 0);
  script(frame(FrameType::VersionMismatch));
  ASSERT_EQ(attach().value(), 3);
  EXPECT_NE(errors().find("(keeper v0, client v1)"), std::string::npos);
}

// Without ReplayStart, the first Output opens an implicit replay and writes S. The 300 ms pause is
// far past kImplicitReplayQuietMs (25), so E must come before "new". The later frames are written
// from a thread, since script() would deliver them all at once.
TEST_F(AttachFixture, UnannouncedOutputEndsItsReplayAfterQuiet) {
  Connection c = connection();
  writeAllBytes(c.keeper.get(), out("old"));
  const int keeper = c.keeper.get();
  connections_.push_back(std::move(c));
  std::thread later([keeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeAllBytes(keeper, out("new") + exitFrame(0));
  });
  ASSERT_EQ(attach().value(), 0);
  later.join();
  EXPECT_EQ(terminalOutput(), S + "old" + E + "new");
}

TEST_F(AttachFixture, TypingEndsAnUnannouncedReplayAndIsForwarded) {
  script(out("old"));
  const int keeper = keeperFd(0);
  std::thread typist([this, keeper] {
    // Once the unannounced replay is on the terminal, whichever comes first,
    // the keystroke or the quiet period, closes it; the keystroke itself
    // must reach the keeper either way.
    struct stat st{};
    // An output file that is no longer empty means the loop has already put S and "old" on the
    // terminal.
    while (::fstat(outFd_.get(), &st) == 0 && st.st_size == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeAllBytes(inWrite_.get(), "ls\r");
    // Wait for the input frame, then end the session.
    std::string got;
    char buf[64];
    // Collects at least eight bytes from the keeper's end, then compares them with the encoded
    // Input frame for "ls\r".
    while (got.size() < 8) {
      const ssize_t n = ::read(keeper, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, frame(FrameType::Input, "ls\r"));
    writeAllBytes(keeper, exitFrame(0));
  });
  ASSERT_EQ(attach().value(), 0);
  typist.join();
  const std::string shown = terminalOutput();
  // Only the prefix and the presence of E are checked. Timing decides whether E lands before or
  // after the keystroke is handled.
  EXPECT_EQ(shown.substr(0, S.size() + 3), S + "old");
  EXPECT_NE(shown.find(E), std::string::npos);  // by the keystroke or by quiet, never missing
}

// The replay is announced but never ended. Closing the pipe's write end after 200 ms gives the
// loop end of input, which ends with 0 and still writes the owed E.
TEST_F(AttachFixture, EndOfInputEndsWithZeroAndPaysTheOwedMarker) {
  script(kStart + out("partial replay"));
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    inWrite_.reset();
  });
  ASSERT_EQ(attach().value(), 0);
  closer.join();
  EXPECT_EQ(terminalOutput(), S + "partial replay" + E);
}

// The first connection drops mid-replay. The reconnection closes that replay with E before the
// second connection's replay opens with S again.
TEST_F(AttachFixture, DroppedConnectionClosesTheReplayAndReconnectsWithFreshMarkers) {
  script(kStart + out("first"), /*drop=*/true);
  script(kStart + out("second") + kEnd + out("live") + exitFrame(9));
  ASSERT_EQ(attach().value(), 9);
  EXPECT_EQ(terminalOutput(), S + "first" + E + S + "second" + E + "live");
  EXPECT_EQ(handshakes_, 2);
}

// The injected delay records what reconnectDelayMs gives for each attempt index and returns 0, so
// no time passes. The seventh wait shows the cap holds past index 5, where 100 * 2^5 = 3200
// becomes 2000.
TEST_F(AttachFixture, ReconnectionGivesUpAfterTwentyAttempts) {
  script(kStart + kEnd, /*drop=*/true);
  std::vector<int> waits;
  auto r = attach([&](int attempt) {
    waits.push_back(reconnectDelayMs(attempt));
    return 0;
  });
  ASSERT_EQ(r.value(), kExitInterrupted);
  EXPECT_EQ(handshakes_, 1 + kReconnectAttemptLimit);
  ASSERT_EQ(waits.size(), 20u);
  EXPECT_EQ((std::vector<int>(waits.begin(), waits.begin() + 7)),
            (std::vector<int>{100, 200, 400, 800, 1600, 2000, 2000}));
}

TEST_F(AttachFixture, ReconnectionGivesUpAfterTheAttemptsSet) {
  script(kStart + kEnd, /*drop=*/true);
  // With a limit of 3, the refused attempts stop after three, for four handshakes in all.
  ASSERT_EQ(attach([](int) { return 0; }, 3).value(), kExitInterrupted);
  EXPECT_EQ(handshakes_, 1 + 3);
}

TEST(ReconnectAttemptLimit, TheEnvironmentSetsItWithinItsBounds) {
  const auto limitFor = [](std::optional<std::string> value) {
    // The lookup also checks that only the documented variable is asked for.
    return reconnectAttemptLimitOf([value](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "ORVEX_ZUZA_RECONNECT_ATTEMPTS");
      return value;
    });
  };
  EXPECT_EQ(limitFor(std::nullopt).value(), 20) << "unset: about 33 s of back-off";
  EXPECT_EQ(limitFor("1").value(), 1);
  EXPECT_EQ(limitFor("3").value(), 3);
  EXPECT_EQ(limitFor("1000").value(), 1000);
  // Refused values cover empty, zero, negative and above 1000, plus trailing text, leading space,
  // and one past the largest 32-bit int.
  for (const char* refused : {"", "0", "-3", "1001", "3s", " 3", "2147483648"}) {
    auto r = limitFor(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), Error::InvalidOptionValue) << refused;
  }
}

TEST_F(AttachFixture, RepeatedDropsWithinFiveSecondsShareOneAttemptBudget) {
  // Every connection works but drops at once: the budget is not reset by a
  // success, so the series ends after 20 attempts in all.
  for (int i = 0; i < 30; ++i) script(kStart + kEnd, /*drop=*/true);
  ASSERT_EQ(attach().value(), kExitInterrupted);
  EXPECT_EQ(handshakes_, 1 + kReconnectAttemptLimit);
}

// SIGTERM is sent to the attaching thread while it waits a 60 s back-off. Returning well under 30
// s shows the signal cuts the wait short. handshakes_ stays 1 because no reconnection attempt is
// made.
TEST_F(AttachFixture, StopSignalDuringBackoffEndsWith130) {
  script(kStart + kEnd, /*drop=*/true);
  const pthread_t self = ::pthread_self();
  std::thread stopper([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_kill(self, SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = attach([](int) { return 60'000; });
  stopper.join();
  ASSERT_EQ(r.value(), kExitInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(handshakes_, 1);
}

// SIGHUP arrives while the announced replay is still open, so E is written before the loop returns
// 130.
TEST_F(AttachFixture, StopSignalWhileAttachedEndsWith130AndPaysTheMarker) {
  script(kStart + out("open"));
  const pthread_t self = ::pthread_self();
  std::thread stopper([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_kill(self, SIGHUP);
  });
  auto r = attach();
  stopper.join();
  ASSERT_EQ(r.value(), kExitInterrupted);
  EXPECT_EQ(terminalOutput(), S + "open" + E);
}

TEST_F(AttachFixture, StopSignalEndsTheAttachmentWhileTheTerminalTakesNothing) {
  // The terminal is a pipe that nobody reads: output fills it and the loop
  // waits for room. A stop signal must still end it, and leaving gives up on
  // the owed end marker after its time limit instead of hanging.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd unreadRead(fds[0]);
  UniqueFd unreadWrite(fds[1]);
  // Must be set before attach() builds its setup.
  outOverride_ = unreadWrite.get();
  // The output is large so that writes fill the unread pipe and the loop is left waiting for room.
  script(kStart + out(std::string(200'000, 'o')));
  const pthread_t self = ::pthread_self();
  std::thread stopper([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::pthread_kill(self, SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = attach();
  stopper.join();
  ASSERT_EQ(r.value(), kExitInterrupted);
  // The bound leaves room for the kLeavingWriteLimitMs wait on the owed marker.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A payload just under kMaxFrameLength is far above kReceiveBufferSize, so the receive buffer must
// grow for it. The trailing "!" checks that decoding carries on correctly after it. The keeper
// writes from a thread so neither side waits on the other.
TEST_F(AttachFixture, NearlyFourMiBFrameIsDeliveredWhole) {
  const std::string big(kMaxFrameLength - 1, 'z');
  Connection c = connection();
  const int keeper = c.keeper.get();
  connections_.push_back(std::move(c));
  std::thread writer([keeper, &big] { writeAllBytes(keeper, kStart + kEnd + out(big) + out("!") + exitFrame(0)); });
  ASSERT_EQ(attach().value(), 0);
  writer.join();
  EXPECT_EQ(terminalOutput(), big + "!");
}

// The bytes after the "x" frame do not form a frame the loop accepts. The error is returned, but
// only after E closes the open replay.
TEST_F(AttachFixture, BadFrameLengthIsAnErrorAfterTheOwedMarker) {
  script(kStart + out("x") + std::string("\x00\x00\x00\x00\x04", 5));
  auto r = attach();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::InvalidFrame);
  EXPECT_EQ(terminalOutput(), S + "x" + E);
}

// No connection is scripted, so the first handshake is refused. That error is returned as it is,
// with no reconnection and nothing written.
TEST_F(AttachFixture, InitialHandshakeFailureIsReturnedUnchanged) {
  auto r = attach();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::ConnectionRefused);
  EXPECT_EQ(terminalOutput(), "");
}

// Each step builds a fresh framer and drives it to `from` through events. It then applies one
// event and checks both the new state and the bytes that event returned.
TEST(ReplayFramer, Transitions) {
  struct Step {
    std::string_view event;
    ReplayState from;
    ReplayState to;
    std::string written;
  };
  const std::vector<Step> steps = {
      {"replay_start", ReplayState::Live, ReplayState::Announced, ""},
      {"output", ReplayState::Initial, ReplayState::Implicit, S},
      {"output", ReplayState::Announced, ReplayState::Replaying, S},
      {"output", ReplayState::Replaying, ReplayState::Replaying, ""},
      {"output", ReplayState::Live, ReplayState::Live, ""},
      {"replay_end", ReplayState::Replaying, ReplayState::Live, E},
      {"replay_end", ReplayState::Implicit, ReplayState::Live, E},
      {"replay_end", ReplayState::Announced, ReplayState::Live, ""},
      {"replay_end", ReplayState::Initial, ReplayState::Live, ""},
      {"quiet", ReplayState::Implicit, ReplayState::Live, E},
      {"input", ReplayState::Implicit, ReplayState::Live, E},
      {"input", ReplayState::Initial, ReplayState::Live, ""},
      {"input", ReplayState::Announced, ReplayState::Announced, ""},
      {"reconnect", ReplayState::Replaying, ReplayState::Initial, E},
      {"reconnect", ReplayState::Live, ReplayState::Initial, ""},
  };
  // Reaches `state` from a fresh framer through events.
  auto reach = [](ReplayFramer& f, ReplayState state) {
    switch (state) {
      case ReplayState::Initial: break;
      case ReplayState::Announced: f.onReplayStart(); break;
      case ReplayState::Replaying: f.onReplayStart(); f.onOutput(); break;
      case ReplayState::Implicit: f.onOutput(); break;
      // Reaching Live from Initial through onReplayEnd writes nothing, as the table's Initial row
      // shows.
      case ReplayState::Live: f.onReplayEnd(); break;
    }
  };
  for (const Step& s : steps) {
    ReplayFramer f(kMarkers);
    reach(f, s.from);
    ASSERT_EQ(f.state(), s.from);
    std::string_view written;
    if (s.event == "replay_start") written = f.onReplayStart();
    if (s.event == "output") written = f.onOutput();
    if (s.event == "replay_end") written = f.onReplayEnd();
    if (s.event == "quiet") written = f.onQuietTimeout();
    if (s.event == "input") written = f.onUserInput();
    if (s.event == "reconnect") written = f.onReconnect();
    EXPECT_EQ(f.state(), s.to) << s.event << " from " << replayStateName(s.from);
    EXPECT_EQ(std::string(written), s.written) << s.event << " from " << replayStateName(s.from);
  }
}

// Besides the exact bytes for the fixed markers, two draws from the random source must differ.
TEST(ReplayMarkers, BytesAreTheControlMessageWithLowercaseHex) {
  EXPECT_EQ(S, "\x1b]7727;action=pty-replay-start;value=0123456789abcdeffedcba9876543210\x1b\\");
  EXPECT_EQ(E, "\x18\x1b]7727;action=pty-replay-end;value=0123456789abcdeffedcba9876543210\x1b\\");
  auto a = drawReplayMarkers();
  auto b = drawReplayMarkers();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->start, b->start);
}

}  // namespace
}  // namespace orvex::zuza
