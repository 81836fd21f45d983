// A fixture for driving real keepers: each test gets a fresh, short,
// private session directory and home folder, starts keepers of the built
// program through spawnKeeperProgram, talks to them as a test client over
// their real socket, and ends every keeper it started in teardown (forced
// shutdown, then SIGKILL by the exact pids from the metadata). It changes
// the test process's environment, so it is for a test's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuza/core/fd.h"
#include "zuza/core/frame.h"
#include "zuza/core/testing/temp_dir.h"
#include "zuza/keeper/spawn_keeper.h"

namespace orvex::zuza::testing {

using Bytes = std::vector<uint8_t>;

// Generous, so that sanitizer builds on a busy machine never trip them.
inline constexpr int kWaitMs = 20000;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs);

// One connection to a keeper, with a deadline on every read.
class TestClient {
 public:
  explicit TestClient(UniqueFd fd) : fd_(std::move(fd)) {}
  TestClient(TestClient&&) = default;
  TestClient& operator=(TestClient&&) = default;
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  void send(FrameType type, const Bytes& payload = {});
  void sendRaw(const Bytes& bytes);
  void hello(uint8_t version = kProtocolVersion) { send(FrameType::Hello, Bytes{version}); }
  void input(const std::string& text) { send(FrameType::Input, Bytes(text.begin(), text.end())); }

  // The next frame; nullopt at a clean close. A timeout fails the test and
  // returns nullopt.
  std::optional<Frame> next(int timeoutMs = kWaitMs);

  struct Replay {
    std::string bytes;
    std::vector<size_t> frameSizes;
  };
  // hello and attach, then the whole replay up to replay_end.
  Replay attach(uint16_t cols = 80, uint16_t rows = 24);

  // Live output appended to `seen` until it contains `needle`; other frames
  // (and the exit status) are recorded. False on timeout or close.
  bool readOutputUntil(const std::string& needle, int timeoutMs = kWaitMs);
  // Reads until the connection closes; true when it did in time.
  bool readUntilClosed(int timeoutMs = kWaitMs);

  std::string seen;
  std::optional<uint32_t> exitStatus;
  std::vector<uint8_t> frameTypes;  // every frame type received, in order

 private:
  static constexpr size_t kReadChunk = 262144;
  UniqueFd fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a keeper of the built program. The ready flag, or the error.
  Result<bool> start(const std::string& id, SpawnOptions options = {});
  // Starts one that must come up, with a command (empty: a login shell).
  void startOrFail(const std::string& id, const std::string& command = "sleep 1000");

  std::string socketPath(const std::string& id) const { return dir_.file(id + ".sock"); }
  std::string logText(const std::string& id) const { return readFile(dir_.file(id + ".log")); }
  bool logHas(const std::string& id, const std::string& line) const;
  // Waits until the session's keeper has let go of its lock (it has
  // finished its clean-up), so the id can be started again.
  bool waitForSessionEnd(const std::string& id) const;
  TestClient connect(const std::string& id) const;
  std::vector<std::string> dirEntries() const;
  std::optional<std::pair<pid_t, pid_t>> pidsOf(const std::string& id) const;  // keeper, shell

  const TempDir& dir() const { return dir_; }
  const std::string& home() const { return home_; }

 private:
  TempDir dir_;
  std::string home_;
  std::vector<std::pair<std::string, std::pair<pid_t, pid_t>>> started_;
};

}  // namespace orvex::zuza::testing
