// task.submit end to end beside the commit it contains.
//
// For states of 10, 1,000 and 2,000 stored tasks (each with its run, its
// admission record and its "task admitted" event, all finished so that no
// run needs a scheduler slot after the restart), in one run:
//   commit     commitState of that state, in process, median of 15
//   submit     the built daemon on that state: one task.submit line written,
//              its answer line read (admission, event, synced commit and
//              the scheduler), median and p90 of 20 in a row
//   pipelined  20 further task.submit lines written at once, all answers
//              read: submissions per second
// and prints how much the request path adds to the commit (aim: under 10 %).
//
// Run by hand: build/default/bench/task_submit_bench

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "tests/support/finished_store.h"
#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/build_paths.h"

namespace {

using namespace orvex::divida;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInstallationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::size_t kCommits = 15;
constexpr std::size_t kSequential = 20;
constexpr std::size_t kPipelined = 20;
constexpr double kAimOverhead = 0.10;

std::string idOf(std::size_t n) { return orvex::e2e::numberedId(n); }

std::string taskJson(std::size_t n) {
  return R"({"id":")" + idOf(n) + R"(","origin":"manual","environment":{"id":"22222222-2222-4222-8222-222222222222",)"
         R"("kind":"shared_project","root_path":"/w","generation":1},"title":"bench","workspace_id":")" +
         idOf(100000 + n) +
         R"(","request":"measure","computer":{"kind":"local"},"standing_spec_generation":1,"created_at_ms":1,)"
         R"("timeout_seconds":60})";
}

std::string submitLine(std::size_t n) {
  return orvex::e2e::requestLine(n, "task.submit",
                                 R"("idempotency_key":"bench-)" + std::to_string(n) + R"(","task":)" + taskJson(n));
}

// A stored state of `tasks` finished tasks, as admission and a final move
// would have left them, committed once.
bool buildStore(const std::string& dir, std::size_t tasks) {
  auto built = orvex::e2e::buildFinishedTaskStore(dir, kInstallationId, tasks);
  if (!built) std::fprintf(stderr, "cannot build the store: %s\n", built.error().c_str());
  return built.has_value();
}

// Median commit time of the stored state, loaded as the daemon loads it.
double commitMs(const std::string& dir) {
  PosixIo io;
  DurableState state(io);
  state.installationId = std::string(kInstallationId);
  if (!attachStore(state, dir) || !recoverStore(state)) return -1;
  std::vector<double> times;
  for (std::size_t i = 0; i < kCommits; ++i) {
    const auto start = Clock::now();
    if (!commitState(state)) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct SubmitFigures {
  double medianMs = -1;
  double p90Ms = -1;
  double perSecond = -1;
};

SubmitFigures measureSubmits(const std::string& dir, std::size_t stored) {
  orvex::e2e::PipedChild daemon(
      {.argv = {orvex::e2e::builtPath("divida/orvex-divida"), "serve", "--installation-id", std::string(kInstallationId), "--state-dir", dir}});
  SubmitFigures figures;
  if (!daemon.started()) return figures;
  std::vector<double> times;
  for (std::size_t i = 0; i < kSequential; ++i) {
    const std::string line = submitLine(stored + i);
    const auto start = Clock::now();
    if (!daemon.send(line) || !daemon.readLines(1)) return figures;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (daemon.bulkText().find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "task.submit refused: %s", daemon.bulkText().c_str());
      return figures;
    }
  }
  std::sort(times.begin(), times.end());
  figures.medianMs = times[times.size() / 2];
  figures.p90Ms = times[times.size() * 9 / 10];

  std::string batch;
  for (std::size_t i = 0; i < kPipelined; ++i) batch += submitLine(stored + kSequential + i);
  const auto start = Clock::now();
  bool written = false;
  std::thread writer([&] { written = daemon.send(batch); });
  const bool read = daemon.readLines(kPipelined);
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (written && read) figures.perSecond = static_cast<double>(kPipelined) / seconds;
  return figures;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %14s %12s %10s %14s\n", "tasks", "commit ms", "submit p50 ms", "submit p90", "added",
              "pipelined /s");
  bool aimMet = true;
  for (const std::size_t stored : {10u, 1000u, 2000u}) {
    orvex::e2e::ScratchDir scratch("submit-bench");
    const std::string dir = scratch.dir() + "/state";
    if (scratch.dir().empty() || !buildStore(dir, stored)) {
      std::fprintf(stderr, "cannot build the store of %zu tasks\n", stored);
      return 1;
    }
    const double commit = commitMs(dir);
    const SubmitFigures submit = measureSubmits(dir, stored);
    if (commit <= 0 || submit.medianMs <= 0) {
      std::fprintf(stderr, "measurement failed at %zu tasks\n", stored);
      return 1;
    }
    const double added = submit.medianMs / commit - 1.0;
    aimMet = aimMet && added < kAimOverhead;
    std::printf("%-8zu %12.2f %14.2f %12.2f %9.1f%% %14.0f\n", stored, commit, submit.medianMs, submit.p90Ms,
                added * 100.0, submit.perSecond);
  }
  std::printf("aim: the request path adds under %.0f%% to its commit: %s\n", kAimOverhead * 100.0,
              aimMet ? "met" : "not met");
  return 0;
}
