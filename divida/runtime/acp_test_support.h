// Test support for the agent process client: spawning small scripted agents
// (shell scripts) with a clock tests can move. Test-only; not
// thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "divida/core/io.h"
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

// SIGPIPE would end the test process when an agent has closed its input;
// the daemon installs a do-nothing handler at start-up for the same reason.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

}  // namespace orvex::divida::testing
