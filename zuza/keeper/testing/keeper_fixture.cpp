/*
 * Implements the keeper test fixture. TestClient keeps raw socket bytes in buffer_ and cuts frames
 * from offset start_ with parseFrame; attach, readOutputUntil and readUntilClosed are built on
 * next. KeeperTest prepares a private home and environment in SetUp, before any keeper starts. It
 * records the keeper and shell pids of each keeper that came up, and in teardown asks each one to
 * shut down, killing both pids only if its socket is still there after 5000 ms.
 */
#include "zuza/keeper/testing/keeper_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/posix/retrying_calls.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/session_meta.h"
#include "tests/support/build_paths.h"

namespace orvex::zuza::testing {

// The condition is always checked at least once, so a condition that already holds returns true
// even with a zero timeout. False comes only from a failed check made after the deadline.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TestClient::send(FrameType type, const Bytes& payload) {
  auto ok = writeFrame(fd_.get(), type, payload);
  ASSERT_TRUE(ok) << errorName(ok.error());
}

void TestClient::sendRaw(const Bytes& bytes) {
  auto ok = writeAll(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(ok) << errorName(ok.error());
}

// Frames already buffered are returned without touching the socket. Only when no whole frame
// remains does it drop consumed bytes, poll for the time left and read one chunk of up to 262144
// bytes. A parse error or timeout fails the test; a read of zero or an error returns nullopt
// without failing it.
std::optional<Frame> TestClient::next(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto parsed = parseFrame(std::span<const uint8_t>(buffer_).subspan(start_), kMaxFrameLength);
    if (!parsed) {
      ADD_FAILURE() << "bad frame from the keeper: " << errorName(parsed.error());
      return std::nullopt;
    }
    if (*parsed) {
      Frame frame;
      frame.type = (*parsed)->type;
      frame.payload.assign((*parsed)->payload.begin(), (*parsed)->payload.end());
      start_ += (*parsed)->size;
      frameTypes.push_back(frame.type);
      // Only a four-byte Exit payload sets exitStatus; other sizes leave the earlier value.
      if (frame.type == typeByte(FrameType::Exit) && frame.payload.size() == 4) exitStatus = getU32(frame.payload.data());
      return frame;
    }
    // Consumed bytes are erased only when more input is needed, so a burst of buffered frames
    // costs one erase, not one per frame.
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_.get(), POLLIN, 0};
    // An expired deadline skips poll and counts as a timeout.
    const int n = left.count() > 0 ? pollRetry(&entry, 1, static_cast<int>(left.count())) : 0;
    if (n <= 0) {
      ADD_FAILURE() << "no frame within " << timeoutMs << " ms";
      return std::nullopt;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t got = readRetry(fd_.get(), buffer_.data() + old, kReadChunk);
    // The buffer shrinks back to the bytes actually read, so the unread tail of the chunk never
    // reaches parseFrame.
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    // End of stream or a reset: a frame cut short counts as closed too.
    if (got <= 0) return std::nullopt;
  }
}

// Frames between replay_start and replay_end that are not Output are skipped. Each next gets its
// own full kWaitMs, with no overall deadline. On failure the partial replay is returned.
TestClient::Replay TestClient::attach(uint16_t cols, uint16_t rows) {
  hello();
  send(FrameType::Attach, encodeWinsize(cols, rows));
  Replay replay;
  auto first = next();
  if (!first || first->type != typeByte(FrameType::ReplayStart)) {
    ADD_FAILURE() << "no replay_start";
    return replay;
  }
  for (;;) {
    auto frame = next();
    if (!frame) {
      ADD_FAILURE() << "closed inside the replay";
      return replay;
    }
    if (frame->type == typeByte(FrameType::ReplayEnd)) return replay;
    if (frame->type == typeByte(FrameType::Output)) {
      replay.bytes.append(frame->payload.begin(), frame->payload.end());
      replay.frameSizes.push_back(frame->payload.size());
    }
  }
}

bool TestClient::readOutputUntil(const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Only the newly appended bytes (and a needle's length before them) are
  // searched, so long floods stay linear.
  size_t searchFrom = 0;
  while (seen.find(needle, searchFrom) == std::string::npos) {
    // This is computed before the next append. For example, a needle of 3 bytes and a seen of 10
    // bytes start the next search at 8, so a needle split across old and new output is still
    // found.
    searchFrom = seen.size() >= needle.size() ? seen.size() - needle.size() + 1 : 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each next gets only what is left of the shared deadline.
    if (left.count() <= 0) return false;
    auto frame = next(static_cast<int>(left.count()));
    if (!frame) return false;
    if (frame->type == typeByte(FrameType::Output)) seen.append(frame->payload.begin(), frame->payload.end());
  }
  return true;
}

bool TestClient::readUntilClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto frame = next(static_cast<int>(left.count()));
    // Any nullopt ends the loop with true. A timeout inside next has already failed the test
    // there.
    if (!frame) return true;
    if (frame->type == typeByte(FrameType::Output)) seen.append(frame->payload.begin(), frame->payload.end());
  }
}

void KeeperTest::SetUp() {
  home_ = dir_.file("home");
  // Fails if home already exists.
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  // A fixed prompt, no history file and no bracketed paste keep the shell's output predictable for
  // needle matching. The variables are set on the test process, so keepers spawned later inherit
  // them.
  writeFile(home_ + "/.bash_profile",
            "PS1='$ '; unset PROMPT_COMMAND; HISTFILE=/dev/null; bind 'set enable-bracketed-paste off' 2>/dev/null\n");
  ::setenv("ORVEX_ZUZA_DIR", dir_.path().c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
}

void KeeperTest::TearDown() {
  // Each recorded keeper gets hello then shutdown, with write errors ignored. If its socket file
  // stays for 5000 ms, the shell (second) and keeper (first) are sent SIGKILL.
  for (const auto& [id, pids] : started_) {
    if (std::filesystem::exists(socketPath(id))) {
      if (auto fd = connectSocketPath(socketPath(id))) {
        (void)writeFrame(fd->get(), FrameType::Hello, Bytes{kProtocolVersion});
        (void)writeFrame(fd->get(), FrameType::Shutdown, Bytes{1});
      }
    }
    bool gone = waitUntil([&] { return !std::filesystem::exists(socketPath(id)); }, 5000);
    if (!gone) {
      ::kill(pids.second, SIGKILL);
      ::kill(pids.first, SIGKILL);
    }
  }
}

Result<bool> KeeperTest::start(const std::string& id, SpawnOptions options) {
  auto ready = spawnKeeperProgram(orvex::e2e::builtPath("zuza/orvex-zuza"), id, options);
  if (ready && *ready) {
    // A keeper whose metadata lacks either pid is not recorded, so teardown will not stop it.
    if (auto pids = pidsOf(id)) started_.emplace_back(id, *pids);
  }
  return ready;
}

void KeeperTest::startOrFail(const std::string& id, const std::string& command) {
  SpawnOptions options;
  options.cmd = command;
  auto ready = start(id, options);
  ASSERT_TRUE(ready) << errorName(ready.error());
  ASSERT_TRUE(*ready) << logText(id);
}

bool KeeperTest::logHas(const std::string& id, const std::string& line) const {
  return waitUntil([&] { return logText(id).find(line) != std::string::npos; });
}

bool KeeperTest::waitForSessionEnd(const std::string& id) const {
  return waitUntil([&] { return static_cast<bool>(acquireSessionLock(socketPath(id))); });
}

TestClient KeeperTest::connect(const std::string& id) const {
  auto fd = connectSocketPath(socketPath(id));
  EXPECT_TRUE(fd) << errorName(fd.error());
  // A failed connect marks the test failed but still returns a client, holding an empty
  // descriptor.
  return TestClient(fd ? std::move(*fd) : UniqueFd());
}

std::vector<std::string> KeeperTest::dirEntries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    // Skipped because SetUp creates it in the same directory.
    if (name != "home") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::pair<pid_t, pid_t>> KeeperTest::pidsOf(const std::string& id) const {
  SessionInfo info = parseSessionMeta(readFile(dir_.file(id + ".meta")), id);
  if (!info.keeper_pid || !info.shell_pid) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(*info.keeper_pid), static_cast<pid_t>(*info.shell_pid));
}

}  // namespace orvex::zuza::testing
