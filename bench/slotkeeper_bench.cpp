// slotkeeper against its floors, measured in the same run on the same files.
//
//   scan_panel/1000      SlotkeeperStore::scan plus buildSlotPanelContent and
//                        the canonical JSON of the tree, over a queue of
//                        1,000 request directories (the scan reads the 400
//                        greatest names, as it always does) and 4 slot owners
//   floor_read/1000      open, read and close of every file the scan reads,
//                        nothing else: the floor of any reader of the queue
//   notify               an append to the queue's generation file while
//                        slotkeeper serves: time until its
//                        plugin/panelInvalidated line reaches the host's
//                        pipe, beside the wake-up of a bare inotify watcher
//                        (IN_MODIFY on the same file) for the same append;
//                        p50 and p95 in microseconds
//
// After the table a summary prints the ratios beside the aims: scan and
// panel within 3x the plain read, a change at the host within 2x the bare
// watcher's wake-up.
//
//   ./build/default/bench/slotkeeper_bench
//   TMPDIR=/dev/shm ./build/default/bench/slotkeeper_bench   # queue on tmpfs

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/line_buffer.h"
#include "plugins/buildslots/panel.h"
#include "plugins/buildslots/store.h"
#include "plugins/kit/envelope.h"
#include "tests/support/build_paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvex::slotkeeper;

// Request directories the queue holds, tickets 1 to this number; the last 4 are running, the 26
// before them queued, and the rest completed.
constexpr int kQueueEntries = 1'000;
// Appends timed per notify iteration; each sample also sleeps 2 ms, so one iteration takes at
// least 0.6 s.
constexpr int kNotifySamples = 300;
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Filled by SummaryReporter (per-iteration times keyed by benchmark name) and by notifyLatency
// (percentiles), and read only by printSummary after every benchmark has run.
std::map<std::string, double> gSummary;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void writeFile(const fs::path& path, const std::string& text) {
  // Truncates any earlier content; a failed open or write is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A queue as the build tools leave it: mostly finished builds, some waiting,
// a few running in owned slots.
struct Queue {
  fs::path root;
  // The four owner files first, then every file that exists under the 400 greatest request names.
  std::vector<std::string> filesTheScanReads;

  Queue() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp; mkdtemp rewrites the XXXXXX in place, hence the writable
    // pattern.data().
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/slotkeeper-bench-XXXXXX";
    root = ::mkdtemp(pattern.data());
    const fs::path requests = root / "queue-v1" / "requests";
    fs::create_directories(requests);
    // The file notifyLatency appends to.
    writeFile(root / "queue-v1" / "generation", "value=0\n");
    const std::string pid = std::to_string(getpid());
    for (int slot = 0; slot < 4; ++slot) {
      fs::create_directories(root / "slots" / std::to_string(slot));
      writeFile(root / "slots" / std::to_string(slot) / "owner",
                "pid=" + pid + "\nlstart=bench\nrepo=/w/app" + std::to_string(slot) + "\nacquired=1001\n");
      filesTheScanReads.push_back((root / "slots" / std::to_string(slot) / "owner").string());
    }
    std::vector<std::string> names;
    for (int t = 1; t <= kQueueEntries; ++t) {
      char name[64];
      // The ticket is zero-padded to 12 digits, so sorting the names sorts by ticket: t = 7 gives
      // "000000000007-…-050403020007".
      std::snprintf(name, sizeof name, "%012d-0f0e0d0c-0b0a-4908-8706-05040302%04d", t, t % 10'000);
      names.emplace_back(name);
      const fs::path dir = requests / name;
      fs::create_directory(dir);
      // With 1,000 entries, tickets 997 to 1000 run (slots t % 4 cover 0 to 3) and 971 to 996
      // wait.
      const bool running = t > kQueueEntries - 4;
      const bool queued = !running && t > kQueueEntries - 30;
      const std::string ticket = std::to_string(t);
      writeFile(dir / "request.meta",
                "schema=1\nid=req-" + ticket + "\nticket=" + ticket + "\npid=" + pid +
                    "\nlstart=bench\nenqueued=1000\nworktree=/w/app" + std::to_string(t % 4) +
                    "\ncheckout=c\nproject_id=orvex\nproject_name=Orvex\nbranch=feature-" + ticket +
                    "\nsha=0123456789abcdef0123456789abcdef01234567\ndirty=0\nrecipe=check-compile-test\n"
                    "requester_kind=codex\nrequester_id=session-" + ticket +
                    "\nworkspace_id=\nroom_id=\nrun_id=\ncommand_digest=x\nenvironment_digest=y\n");
      writeFile(dir / "state", std::string("state=") + (running ? "running" : queued ? "queued" : "completed") +
                                   "\nupdated=1001\n");
      // Running entries get run.meta with their slot; completed ones get run.meta and result.meta;
      // queued ones get neither.
      if (running) {
        writeFile(dir / "run.meta", "started=1001\nslot=" + std::to_string(t % 4) + "\n");
      } else if (!queued) {
        writeFile(dir / "run.meta", "started=1001\nslot=0\n");
        writeFile(dir / "result.meta", "exit_code=0\ncompleted=" + std::to_string(1002 + t) +
                                           "\nreusable=1\ndeduplicated=" + (t % 3 == 0 ? "1" : "0") + "\n");
      }
    }
    // The scan reads the 400 greatest names; these are its files.
    std::sort(names.begin(), names.end());
    // Indexes 600 to 999 of the sorted names, that is tickets 601 to 1000; this needs
    // kQueueEntries to be at least kScanMaximumRequestDirectories.
    for (std::size_t i = names.size() - kScanMaximumRequestDirectories; i < names.size(); ++i) {
      for (const char* file : {"request.meta", "state", "run.meta", "result.meta"}) {
        const fs::path path = requests / names[i] / file;
        // Files are listed only if written: 4 running × 3 + 26 queued × 2 + 370 completed × 4 =
        // 1,544, plus the 4 owner files, 1,548 in all.
        if (fs::exists(path)) filesTheScanReads.push_back(path.string());
      }
    }
  }
  // As the static in queue(), this runs at program exit; removal errors are ignored.
  ~Queue() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Built on first call; main calls it before any benchmark so building the 1,000 directories is
// never timed.
Queue& queue() {
  static Queue q;
  return q;
}

void scanPanel(benchmark::State& state) {
  // Both lambdas return constants (100,000.0 and true), so every iteration of the scan sees the
  // same inputs.
  const SlotkeeperStore store({{"ORVEX_BUILDPOOL_ROOT", queue().root.string()}}, [] { return 100'000.0; },
                              [](std::int32_t, Seconds) { return true; });
  std::size_t bytes = 0;
  for (auto _ : state) {
    // "/w/app1" is the repo named in slot 1's owner file.
    auto snapshot = store.scan(std::string("/w/app1"));
    if (!snapshot) state.SkipWithError("scan failed");
    // Building the panel and its canonical JSON is inside the timed loop, not only the scan.
    auto text = orvex::plugins::pluginCanonicalJSON(buildSlotPanelContent(*snapshot, 100'000.0));
    // Overwritten each iteration; the last size is reported as panel_bytes.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["panel_bytes"] = static_cast<double>(bytes);
}

void floorRead(benchmark::State& state) {
  // Larger than any file written here, so a read normally returns the whole file and the next
  // returns 0.
  std::vector<char> buffer(32'769);
  for (auto _ : state) {
    for (const auto& path : queue().filesTheScanReads) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.counters["files"] = static_cast<double>(queue().filesTheScanReads.size());
}

// slotkeeper serving on pipes, its output read line by line.
class Served {
 public:
  // pipe2 uses O_CLOEXEC, and dup2 clears that flag on descriptors 0 and 1, so after close_range
  // the child keeps only its stdin and stdout pipes. If either pipe2 fails no child starts and
  // every descriptor stays -1.
  explicit Served(const fs::path& root) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string program = orvex::e2e::builtPath("plugins/buildslots/slotkeeper");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::syscall(SYS_close_range, 3, ~0U, 0);
      ::setenv("ORVEX_BUILDPOOL_ROOT", root.c_str(), 1);
      ::execl(program.c_str(), "slotkeeper", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout.
    in_ = in[1];
    out_ = out[0];
  }
  // Closing in_ ends the child's input; waitpid then blocks until the child exits.
  ~Served() {
    ::close(in_);
    ::close(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  // The result is discarded; with SIGPIPE ignored in main, writing to an exited child fails
  // instead of ending the benchmark.
  void send(const std::string& line) { (void)!::write(in_, line.data(), line.size()); }
  // A line already in pending_ is returned before any read. timeoutMs bounds each poll, not the
  // whole call; 0 never waits, which the drain loop in notifyLatency relies on.
  bool readLine(int timeoutMs) {
    for (;;) {
      if (pending_.take()) return true;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, timeoutMs) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  orvex::LineBuffer pending_;
};

void notifyLatency(benchmark::State& state) {
  const fs::path generation = queue().root / "queue-v1" / "generation";
  Served served(queue().root);
  served.send("{\"id\":1,\"method\":\"plugin/activate\"}\n");
  // The first reply only shows slotkeeper is serving; its content is not checked.
  served.readLine(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()));  // serving, watcher armed

  // The bare watcher: one inotify watch, one blocking read per change.
  const int inotify = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(inotify, generation.c_str(), IN_MODIFY);
  // steady_clock ticks of the bare watcher's latest wake-up; 0 means none since the reset.
  std::atomic<std::int64_t> woke{0};
  std::atomic<bool> stop{false};
  // Blocks in read on the inotify descriptor; every batch of events stamps woke.
  std::thread bare([&] {
    alignas(inotify_event) char buffer[4096];
    while (!stop.load()) {
      if (::read(inotify, buffer, sizeof buffer) <= 0) return;
      woke.store(Clock::now().time_since_epoch().count());
    }
  });

  std::vector<double> ours;
  std::vector<double> floor;
  for (auto _ : state) {
    for (int i = 0; i < kNotifySamples; ++i) {
      woke.store(0);
      const auto start = Clock::now();
      // Each append is a write to the file, which raises IN_MODIFY for the bare watcher.
      const int fd = ::open(generation.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      (void)!::write(fd, "value=1\n", 8);
      ::close(fd);
      if (!served.readLine(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()))) {
        state.SkipWithError("no notification");
        break;
      }
      // Stamped before waiting for the bare watcher, so that wait does not count against
      // slotkeeper.
      const auto arrived = Clock::now();
      while (woke.load() == 0 && Clock::now() - start < kWaitLimit) std::this_thread::yield();
      ours.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
      // The stored ticks are turned back into a time point measured from the same start.
      floor.push_back(std::chrono::duration<double, std::micro>(
                          Clock::time_point(Clock::duration(woke.load())) - start)
                          .count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Drains any further lines after the 2 ms pause, so a second notification for this append is
      // not read as the next sample's arrival.
      while (served.readLine(0)) {
      }  // a change delivered in two wake-ups
    }
    // Manual time is the sum of slotkeeper's latencies in seconds, e.g. 300 samples of 100 µs give
    // 0.03 s.
    double total = 0;
    for (double u : ours) total += u / 1e6;
    state.SetIterationTime(total);
  }
  // The extra append wakes the blocked read so the thread sees stop and returns; without it join
  // would wait forever.
  stop.store(true);
  {
    const int fd = ::open(generation.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }
  bare.join();
  ::close(inotify);
  state.counters["slotkeeper_p50_us"] = percentile(ours, 0.5);
  state.counters["slotkeeper_p95_us"] = percentile(ours, 0.95);
  state.counters["inotify_p50_us"] = percentile(floor, 0.5);
  state.counters["inotify_p95_us"] = percentile(floor, 0.95);
  gSummary["notify_p50"] = percentile(ours, 0.5);
  gSummary["notify_p95"] = percentile(ours, 0.95);
  gSummary["inotify_p50"] = percentile(floor, 0.5);
  gSummary["inotify_p95"] = percentile(floor, 0.95);
}

// Keeps the mean time per iteration of the two scan benchmarks.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Only RT_Iteration runs are kept, not aggregates. The two scan benchmarks use kMicrosecond, so
  // the stored values are microseconds, as printSummary prints them; with repetitions the last
  // run's time wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        gSummary[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printSummary() {
  // Missing keys read as 0, and a ratio over 0 prints as 0.00: 300 µs over 120 µs prints 2.50.
  const auto v = [](const std::string& k) { return gSummary.contains(k) ? gSummary[k] : 0.0; };
  const auto ratio = [&](const std::string& a, const std::string& b) { return v(b) > 0 ? v(a) / v(b) : 0.0; };
  std::printf("\nsummary (same run, same files)\n");
  std::printf("  scan+panel   %9.1f us   plain read %9.1f us   ratio %.2f   (aim: at most 3.00)\n",
              v("scan_panel/1000"), v("floor_read/1000"), ratio("scan_panel/1000", "floor_read/1000"));
  std::printf("  notify p50   %9.1f us   inotify    %9.1f us   ratio %.2f   (aim: at most 2.00)\n",
              v("notify_p50"), v("inotify_p50"), ratio("notify_p50", "inotify_p50"));
  std::printf("  notify p95   %9.1f us   inotify    %9.1f us   ratio %.2f\n", v("notify_p95"),
              v("inotify_p95"), ratio("notify_p95", "inotify_p95"));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("scan_panel/1000", scanPanel)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("floor_read/1000", floorRead)->Unit(benchmark::kMicrosecond);
  // One manual-time iteration, since that iteration already holds kNotifySamples samples.
  benchmark::RegisterBenchmark("notify", notifyLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  queue();  // built before any timing
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Runs after Shutdown, from what ReportRuns and notifyLatency left in gSummary.
  printSummary();
  return 0;
}
