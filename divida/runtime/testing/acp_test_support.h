// Test support for the agent process client: spawning small scripted agents
// (shell scripts, or the scripted SDK agent of tests/peers) with a clock
// tests can move, and waiting for what an agent wrote to a file.
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "divida/base/io.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/acp_process_client.h"

namespace orvex::divida::testing {

// The real Io with a monotonic clock that tests can push forward.
class SteppingClockIo : public PosixIo {
 public:
  std::uint64_t monotonicNs() override {
    offsetNs_ += stepNsPerRead.load();
    return PosixIo::monotonicNs() + offsetNs_;
  }
  std::atomic<std::uint64_t> stepNsPerRead{0};

 private:
  std::uint64_t offsetNs_ = 0;
};

inline std::string pathEnvironment() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

inline std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// An agent that runs `script` with /bin/sh.
inline std::unique_ptr<ProcessClient> spawnShellAgent(Io& io, const std::string& script) {
  ProcessLaunch launch;
  launch.argv = {"/bin/sh", "-c", script};
  launch.environment = {pathEnvironment()};
  auto client = spawnProcessClient(io, launch);
  EXPECT_TRUE(client.has_value());
  return client ? std::move(*client) : nullptr;
}

// An agent that writes `lines` (kept in <dir>/lines) and then runs `after`.
// Its client skips the handshake: initialized at protocol version 1 with
// sessions, session "s1" running.
inline std::unique_ptr<ProcessClient> spawnReadyShellAgent(Io& io, const std::filesystem::path& dir,
                                                           const std::string& lines,
                                                           const std::string& after = "exec sleep 60") {
  const std::filesystem::path file = dir / "lines";
  std::ofstream(file, std::ios::binary) << lines;
  auto client = spawnShellAgent(io, "cat '" + file.string() + "'; " + after);
  if (client == nullptr) return nullptr;
  client->offerMade = true;
  client->offeredProtocolVersion = 1;
  client->capabilities.initialized = true;
  client->capabilities.protocolVersion = 1;
  client->capabilities.sessions = true;
  EXPECT_TRUE(registerClientSession(*client, "s1", RuntimeSessionState::Running).has_value());
  return client;
}

// The scripted SDK agent (<peers>/sdk-agent.mjs run by node): why it
// cannot run here, or empty when it can.
inline std::string sdkAgentUnavailable(const std::filesystem::path& peers) {
  if (!std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk")) {
    return "the SDK peer's node packages are missing: run scripts/setup";
  }
  if (findOnPath("node").empty()) return "node is not on PATH";
  return {};
}

inline ProcessLaunch sdkAgentLaunch(const std::filesystem::path& peers) {
  ProcessLaunch launch;
  launch.argv = {findOnPath("node"), (peers / "sdk-agent.mjs").string()};
  launch.environment = {pathEnvironment()};
  return launch;
}

// An agent writes its files on its own time: a look every 10 ms, 500 in
// all (five seconds) unless a test expects nothing to come.
inline constexpr int kFileLookAttempts = 500;
inline constexpr auto kFileLookInterval = std::chrono::milliseconds(10);

// The text of `path` once it holds `lines` lines, or as it is after
// `attempts` looks.
inline std::string awaitFileLines(const std::filesystem::path& path, std::size_t lines,
                                  int attempts = kFileLookAttempts) {
  const auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string text = read();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(kFileLookInterval);
  }
  return read();
}

// SIGPIPE would end the test process when an agent has closed its input;
// the daemon installs a do-nothing handler at start-up for the same reason.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

}  // namespace orvex::divida::testing
