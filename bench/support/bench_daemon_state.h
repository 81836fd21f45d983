// A daemon state for the in-process benches: attached to a store in a fresh
// directory under $TMPDIR (removed with it), with a daemon context over it,
// the numbered ids the benches give their records, and the way a bench
// stops on an error it did not expect.
//
// One thread, as the serve loop is.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/service_tick.h"
#include "divida/runtime/acp_process_client.h"  // monotonicMs
#include "divida/state/durable_state.h"
#include "divida/state/store.h"

namespace orvex::bench {

// Distinct canonical ids; `n` below 10^12.
inline std::string numberedStateId(std::size_t n) {
  const std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

[[noreturn]] inline void stopBench(std::string_view bench, const char* what, divida::Error e) {
  std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(bench.size()), bench.data(), what,
               std::string(divida::errorName(e)).c_str());
  std::exit(1);
}

// The deadline a serve-loop pass gives the service tick started now.
inline std::uint64_t tickDeadline(divida::Io& io) {
  return static_cast<std::uint64_t>(divida::monotonicMs(io)) + divida::kServiceTickBudgetMs;
}

struct BenchDaemonState {
  std::filesystem::path dir;
  divida::PosixIo io;
  std::unique_ptr<divida::DurableState> state;
  divida::DaemonContext context;

  // `bench` names the directory and the messages.
  explicit BenchDaemonState(std::string_view bench) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + std::string(bench) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = pattern;
    state = std::make_unique<divida::DurableState>(io);
    state->installationId = "123e4567-e89b-42d3-a456-426614174000";
    state->streamEpoch = "00000000-0000-4000-8000-000000000000";
    if (auto r = divida::attachStore(*state, dir.string()); !r) stopBench(bench, "attachStore", r.error());
    context.io = &io;
    context.state = state.get();
  }
  BenchDaemonState(const BenchDaemonState&) = delete;
  BenchDaemonState& operator=(const BenchDaemonState&) = delete;
  ~BenchDaemonState() {
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace orvex::bench
