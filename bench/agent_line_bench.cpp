// One long line of an agent, arriving in small pieces, as the built daemon
// reads it.
//
// The daemon starts the SDK agent (tests/peers/sdk-agent.mjs, backend
// "fake-acp") for a new run of a stored task; the prompt
// pieces:<bytes>:<piece>[:<gapMs>[:<stampPath>]] makes the agent write one
// session/update line of <bytes> bytes in raw writes of <piece> bytes. A
// subscriber (events.subscribe) meets the run's end as a run_upsert push. The
// daemon's CPU is utime + stime of its process (/proc/<pid>/stat, every
// thread), read just before runtime.acp.start (which sends the prompt) and
// again once the push of the run's end was read.
//
//   within the bound   a valid plan update (its cost once read is the same
//              at any size) of 256 bytes (the fixed cost of a run), 256 KiB
//              and 1 MiB, each in 512-byte pieces as fast as the pipe takes
//              them, and 256 KiB and 1 MiB in 512-byte pieces 1 ms apart,
//              then end_turn: the run succeeds. Rounds take turns over the
//              lines so that the machine's load weighs on all alike; medians,
//              and the ratios 1 MiB / 256 KiB (a linear reader stays within
//              5; one that searches the whole partial line on every pass
//              grows with the square of the passes a line takes, and a
//              writer 1 ms apart makes a pass of every piece)
//   over the bound     2 MiB and 1,048,577 bytes in 512-byte pieces as fast
//              as the pipe takes them, and 2 MiB in 512-byte pieces 1 ms
//              apart: the daemon ends the agent and the run is lost. The
//              agent stamps a file after every write, so the time from its
//              last byte taken by the pipe to the push of the loss, the
//              bytes it got out, the time from the start to the loss and the
//              daemon's CPU over it are known for each run
//
// Run by hand: build/default/bench/agent_line_bench (needs node and the
// packages of tests/peers: scripts/setup). Options:
//   --daemon <path>   another orvex-divida binary (e.g. an older build)
//   --busy <n>        n busy loops (/bin/sh spinning) beside the measurement;
//                     pin all of it from outside with taskset -c 0,1
//   --reps <n>        rounds of the lines within the bound (default 5)
//   --loss-reps <n>   runs of each over-bound line (default 3)

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_line.h"
#include "tests/support/finished_store.h"
#include "tests/support/live_daemon.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace {

using orvex::e2e::Clock;
using orvex::e2e::Line;
using orvex::e2e::LiveDaemon;
using orvex::e2e::RetriedRun;
namespace json = orvex::json;

constexpr std::string_view kInstallationId = "3d0f7a4e-5b1c-4e8a-9f2d-6c7b8a9e0f11";
constexpr std::uint64_t kLineBound = 1'048'576;  // the daemon's bound on one agent line
constexpr std::uint64_t kPieceBytes = 512;
constexpr int kDefaultReps = 5;
constexpr int kDefaultLossReps = 3;
constexpr int kMaxReps = 100;
constexpr int kMaxBusyLoops = 64;
// Longest wait for one line of the daemon before the bench gives up: an old
// build under ThreadSanitizer on a busy machine held a long line for minutes.
constexpr std::chrono::seconds kLineTimeout{600};
// The aims a fixed reader meets.
constexpr double kAimRatio = 5.0;
constexpr double kAimLostWithinS = 5.0;
constexpr double kAimPacedLossCpuS = 0.7;

struct LineCase {
  const char* name;
  std::uint64_t bytes;
  int gapMs;  // between pieces; 0: as fast as the pipe takes them
};

constexpr LineCase kTiny{"256 B", 256, 0};
constexpr LineCase kSmall{"256 KiB", 256 * 1024, 0};
constexpr LineCase kLarge{"1 MiB", kLineBound, 0};
constexpr LineCase kSmallPaced{"256 KiB, 1 ms", 256 * 1024, 1};
constexpr LineCase kLargePaced{"1 MiB, 1 ms", kLineBound, 1};
constexpr LineCase kOverFast{"2 MiB", 2 * kLineBound, 0};
constexpr LineCase kOverByOne{"1 MiB + 1", kLineBound + 1, 0};
constexpr LineCase kOverPaced{"2 MiB, 1 ms apart", 2 * kLineBound, 1};

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The wall clock in microseconds at steady time `t` (the agent's stamps are
// wall clock).
std::int64_t wallUsAt(Clock::time_point t) {
  const auto wallNow = std::chrono::system_clock::now().time_since_epoch();
  const auto sinceT = Clock::now() - t;
  return std::chrono::duration_cast<std::chrono::microseconds>(wallNow - sinceT).count();
}

// utime + stime of every thread the process has run, in ms; NAN when
// unreadable. The kernel counts them in clock ticks (10 ms here).
double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in brackets may hold spaces; the fields after it are
  // the state (field 3) onwards, utime and stime fields 14 and 15.
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos) return NAN;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  std::uint64_t ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n < 14) continue;
    std::uint64_t value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value).ec != std::errc()) return NAN;
    ticks += value;
  }
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time on a CPU of the process's live threads (schedstat, in ns), in ms:
// /proc/<pid>/stat counts in clock ticks, too coarse for a run of a fast
// build. A thread that ended is not counted, so the bench compares the two
// over all its runs.
double threadsCpuMs(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::uint64_t ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t onCpu = 0;
    if (in >> onCpu) ns += onCpu;
  }
  return ec ? NAN : static_cast<double>(ns) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// What the agent's stamp file says: the bytes the pipe had taken and when
// (wall clock microseconds), after its last write.
struct Stamp {
  std::uint64_t bytes = 0;
  std::int64_t us = 0;
};

std::optional<Stamp> readStamp(const std::string& path) {
  std::ifstream in(path);
  Stamp stamp;
  if (!(in >> stamp.bytes >> stamp.us)) return std::nullopt;
  return stamp;
}

// One run's line, start to end.
struct RunEnd {
  std::string state = {};
  std::string summary = {};
  double cpuMs = NAN;   // the daemon's, from the prompt sent to the end read
  double threadsMs = NAN;  // the same from its live threads' schedstat
  double wallMs = NAN;  // the same span
  double lastByteToEndMs = NAN;  // from the agent's last byte taken by the pipe
  std::uint64_t bytesOut = 0;    // the bytes of the line the pipe took
};

// The daemon on a store of finished tasks, one run of a new stored task
// after another, with one subscriber from the start.
class LineBench {
 public:
  LineBench(std::string daemon, std::string agent) : daemon_(std::move(daemon)), agent_(std::move(agent)) {}

  bool start(std::size_t runs) {
    if (!scratch_.ok()) return false;
    state_ = scratch_.path("state");
    auto built = orvex::e2e::buildFinishedTaskStore(state_, kInstallationId, runs);
    if (!built) {
      std::fprintf(stderr, "cannot build the store of %zu tasks: %s\n", runs, built.error().c_str());
      return false;
    }
    live_ = std::make_unique<LiveDaemon>(orvex::e2e::LiveDaemonOptions{
        .program = daemon_,
        .args = {"serve", "--installation-id", std::string(kInstallationId), "--state-dir", state_,
                 "--acp-executable", agent_, "--acp-backend", "fake-acp"},
        .mustAnswerWithin = kLineTimeout});
    if (!live_->started()) return false;
    const json::Value snapshot = live_->resultOf("snapshot.get", R"("maximum_records":1)");
    if (snapshot.isNull()) return false;
    const json::Value* cursor = snapshot.find("next_event_cursor");
    return cursor != nullptr &&
           !live_->resultOf("events.subscribe", R"("after_cursor":)" + cursor->numberText()).isNull();
  }

  // The next stored task runs again with `line` as its agent's prompt.
  std::optional<RunEnd> run(const LineCase& line, bool stamped) {
    LiveDaemon& d = *live_;
    RetriedRun run{next_++};
    const json::Value retried = d.resultOf("task.retry", run.retryParams());
    if (retried.isNull()) return std::nullopt;
    run.runId = retried.find("run")->find("id")->asString();
    if (d.resultOf("credential_binding.apply", run.bindingParams(kInstallationId)).isNull()) return std::nullopt;
    const std::string stampPath = scratch_.path("stamp-" + std::to_string(run.i));
    std::string prompt = "pieces:" + std::to_string(line.bytes) + ":" + std::to_string(kPieceBytes) + ":" +
                         std::to_string(line.gapMs);
    if (stamped) prompt += ":" + stampPath;
    d.forget();

    RunEnd end;
    const double cpuBefore = processCpuMs(d.pid());
    const double threadsBefore = threadsCpuMs(d.pid());
    const Clock::time_point sent = Clock::now();
    if (d.resultOf("runtime.acp.start", run.startParams(scratch_.dir(), prompt)).isNull()) return std::nullopt;
    const Line* ended = d.nextFrame([&](const Line& f) {
      const json::Value* r = orvex::e2e::pushedChange(f.value, "run_upsert");
      return orvex::e2e::textOf(r, "id") == run.runId && orvex::e2e::isFinalRunState(orvex::e2e::textOf(r, "state"));
    });
    if (ended == nullptr) return std::nullopt;
    end.cpuMs = processCpuMs(d.pid()) - cpuBefore;
    end.threadsMs = threadsCpuMs(d.pid()) - threadsBefore;
    end.wallMs = msBetween(sent, ended->at);
    const json::Value* r = orvex::e2e::pushedChange(ended->value, "run_upsert");
    end.state = orvex::e2e::textOf(r, "state");
    end.summary = orvex::e2e::textOf(r, "result_summary");
    if (stamped) {
      if (const auto stamp = readStamp(stampPath)) {
        end.bytesOut = stamp->bytes;
        end.lastByteToEndMs = static_cast<double>(wallUsAt(ended->at) - stamp->us) / 1000.0;
      }
    }
    // A succeeded run leaves its agent idle; it is not needed again.
    if (end.state == "succeeded" && d.resultOf("runtime.acp.close", run.closeParams()).isNull()) return std::nullopt;
    return end;
  }

  int finish() { return live_->finish(); }

 private:
  std::string daemon_;
  std::string agent_;
  orvex::e2e::ScratchDir scratch_{"agent-line-bench"};
  std::string state_;
  std::unique_ptr<LiveDaemon> live_;
  std::size_t next_ = 0;
};

struct Options {
  std::string daemon = {};
  int busy = 0;
  int reps = kDefaultReps;
  int lossReps = kDefaultLossReps;
};

bool readCount(const char* text, int max, int& out) {
  const std::string_view s(text);
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0 || value > max) return false;
  out = value;
  return true;
}

std::optional<Options> readOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--daemon") {
      o.daemon = value;
    } else if (arg == "--busy") {
      if (!readCount(value, kMaxBusyLoops, o.busy)) return std::nullopt;
    } else if (arg == "--reps") {
      if (!readCount(value, kMaxReps, o.reps) || o.reps == 0) return std::nullopt;
    } else if (arg == "--loss-reps") {
      if (!readCount(value, kMaxReps, o.lossReps) || o.lossReps == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// Every run of one line.
struct Row {
  LineCase line;
  std::vector<RunEnd> ends = {};

  std::vector<double> of(double RunEnd::*figure) const {
    std::vector<double> values;
    for (const RunEnd& e : ends) values.push_back(e.*figure);
    return values;
  }
  std::size_t endedAs(std::string_view state) const {
    return static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](const RunEnd& e) {
      return e.state == state;
    }));
  }
  std::string list(double RunEnd::*figure, int decimals) const {
    std::string text;
    char cell[32];
    for (const RunEnd& e : ends) {
      std::snprintf(cell, sizeof cell, "%s%.*f", text.empty() ? "" : " ", decimals, e.*figure);
      text += cell;
    }
    return text;
  }
};

// The daemon's CPU over every run of `rows`: from its stat and from its live
// threads. When the second falls short, threads that ended took part.
void addCpu(const std::vector<Row>& rows, double& stat, double& threads) {
  for (const Row& row : rows) {
    for (const RunEnd& e : row.ends) {
      stat += e.cpuMs;
      threads += e.threadsMs;
    }
  }
}

// The ratio of the daemon's CPU for the larger line of a pair to the
// smaller, and what each costs above the 256 B run; true when within the aim.
bool reportRatio(const char* pair, const Row& tiny, const Row& small, const Row& large) {
  const auto cpu = [](const Row& row, double RunEnd::*figure) { return median(row.of(figure)); };
  const double ratio = cpu(large, &RunEnd::threadsMs) / cpu(small, &RunEnd::threadsMs);
  // Zero ticks for the smaller line: too fast for the stat's resolution.
  const double statRatio =
      cpu(small, &RunEnd::cpuMs) > 0 ? cpu(large, &RunEnd::cpuMs) / cpu(small, &RunEnd::cpuMs) : NAN;
  const double largeAbove = cpu(large, &RunEnd::threadsMs) - cpu(tiny, &RunEnd::threadsMs);
  const double smallAbove = cpu(small, &RunEnd::threadsMs) - cpu(tiny, &RunEnd::threadsMs);
  std::printf("ratio %s (medians): threads %.2f, stat %.2f; above the 256 B run: threads %.1f / %.1f ms (%.1f), "
              "stat %.0f / %.0f ms\n",
              pair, ratio, statRatio, largeAbove, smallAbove, largeAbove / smallAbove,
              cpu(large, &RunEnd::cpuMs) - cpu(tiny, &RunEnd::cpuMs), cpu(small, &RunEnd::cpuMs) - cpu(tiny, &RunEnd::cpuMs));
  std::printf("aim: ratio at most %.0f: %s (threads), %s (stat)\n", kAimRatio, ratio <= kAimRatio ? "met" : "NOT met",
              statRatio <= kAimRatio ? "met" : std::isnan(statRatio) ? "unknown" : "NOT met");
  return ratio <= kAimRatio;
}

bool measureWithin(LineBench& bench, int reps, std::vector<Row>& rows) {
  rows = {Row{kTiny}, Row{kSmall}, Row{kLarge}, Row{kSmallPaced}, Row{kLargePaced}};
  for (int round = 0; round < reps; ++round) {
    for (Row& row : rows) {
      auto end = bench.run(row.line, false);
      if (!end) return false;
      row.ends.push_back(*end);
    }
  }
  std::printf("\nwithin the bound: a plan update in %llu-byte pieces as fast as the pipe takes them (or 1 ms apart),\n"
              "%d rounds; daemon CPU (utime+stime) from the prompt sent to the run's end pushed\n",
              static_cast<unsigned long long>(kPieceBytes), reps);
  std::printf("%-13s %8s %11s %13s %11s  %-9s %s\n", "line", "bytes", "stat cpu ms", "threads cpu ms", "wall ms",
              "succeeded", "threads cpu ms, each run");
  for (const Row& row : rows) {
    std::printf("%-13s %8llu %11.0f %13.1f %11.0f  %zu of %-4zu %s\n", row.line.name,
                static_cast<unsigned long long>(row.line.bytes), median(row.of(&RunEnd::cpuMs)),
                median(row.of(&RunEnd::threadsMs)), median(row.of(&RunEnd::wallMs)), row.endedAs("succeeded"),
                row.ends.size(), row.list(&RunEnd::threadsMs, 1).c_str());
  }
  reportRatio("1 MiB / 256 KiB", rows[0], rows[1], rows[2]);
  reportRatio("1 MiB / 256 KiB, 1 ms apart", rows[0], rows[3], rows[4]);
  return true;
}

bool measureOver(LineBench& bench, int reps, std::vector<Row>& rows) {
  rows = {Row{kOverFast}, Row{kOverByOne}, Row{kOverPaced}};
  for (Row& row : rows) {
    for (int rep = 0; rep < reps; ++rep) {
      auto end = bench.run(row.line, true);
      if (!end) return false;
      row.ends.push_back(*end);
    }
  }
  std::printf("\nover the bound, %llu-byte pieces: the loss as the subscriber meets it (the run_upsert push of state\n"
              "\"lost\"); last byte = the agent's last write the pipe took; daemon CPU from the prompt to the loss;\n"
              "medians of %d runs, then each run\n",
              static_cast<unsigned long long>(kPieceBytes), reps);
  std::printf("%-17s %8s %8s %11s %12s %8s %11s  %-7s %-18s %-18s %s\n", "line", "bytes", "out KiB",
              "last->lost", "start->lost", "stat cpu", "threads cpu", "lost", "last->lost, each", "start->lost, each",
              "threads cpu, each");
  for (const Row& row : rows) {
    std::vector<double> out;
    for (const RunEnd& e : row.ends) out.push_back(static_cast<double>(e.bytesOut) / 1024.0);
    std::printf("%-17s %8llu %8.0f %11.0f %12.0f %8.0f %11.1f  %zu of %-2zu %-18s %-18s %s\n", row.line.name,
                static_cast<unsigned long long>(row.line.bytes), median(out), median(row.of(&RunEnd::lastByteToEndMs)),
                median(row.of(&RunEnd::wallMs)), median(row.of(&RunEnd::cpuMs)), median(row.of(&RunEnd::threadsMs)),
                row.endedAs("lost"), row.ends.size(), row.list(&RunEnd::lastByteToEndMs, 0).c_str(),
                row.list(&RunEnd::wallMs, 0).c_str(), row.list(&RunEnd::threadsMs, 0).c_str());
    for (const RunEnd& e : row.ends) {
      if (e.state != "lost") std::printf("  a run ended %s: %s\n", e.state.c_str(), e.summary.c_str());
    }
  }
  const Row& fast = rows[0];
  std::size_t within = 0;
  for (const RunEnd& e : fast.ends) {
    if (e.state == "lost" && e.wallMs <= kAimLostWithinS * 1000 && e.lastByteToEndMs <= kAimLostWithinS * 1000) {
      ++within;
    }
  }
  std::printf("aim: the 2 MiB line's run lost within %.0f s (from the start and from its last byte), every run: "
              "%zu of %zu: %s\n",
              kAimLostWithinS, within, fast.ends.size(), within == fast.ends.size() ? "met" : "NOT met");
  const double pacedStat = median(rows[2].of(&RunEnd::cpuMs)) / 1000.0;
  const double pacedThreads = median(rows[2].of(&RunEnd::threadsMs)) / 1000.0;
  std::printf("aim: the 2 MiB line 1 ms apart costs the daemon at most %.1f s CPU, start to loss: stat %.2f s, "
              "threads %.2f s: %s\n",
              kAimPacedLossCpuS, pacedStat, pacedThreads,
              std::max(pacedStat, pacedThreads) <= kAimPacedLossCpuS ? "met" : "NOT met");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = readOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: agent_line_bench [--daemon <orvex-divida>] [--busy <loops, up to %d>] [--reps <n>] "
                 "[--loss-reps <n>]\n",
                 kMaxBusyLoops);
    return 2;
  }
  const std::string peers = orvex::e2e::sourcePath("tests/peers");
  if (!std::filesystem::exists(peers + "/node_modules/@agentclientprotocol/sdk")) {
    std::fprintf(stderr, "the SDK agent's node packages are missing: run scripts/setup\n");
    return 1;
  }
  const std::string daemon = options->daemon.empty() ? orvex::e2e::builtPath("divida/orvex-divida") : options->daemon;

  // The busy loops spin until the bench ends (each PipedChild kills its own).
  std::vector<std::unique_ptr<orvex::e2e::PipedChild>> busy;
  for (int i = 0; i < options->busy; ++i) {
    busy.push_back(std::make_unique<orvex::e2e::PipedChild>(
        orvex::e2e::PipedChildOptions{.argv = {"/bin/sh", "-c", "while :; do :; done"}}));
    if (!busy.back()->started()) {
      std::fprintf(stderr, "a busy loop did not start: %s\n", busy.back()->startError().c_str());
      return 1;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf("daemon %s\nbusy loops %d, CPUs allowed %d, load average %s\n", daemon.c_str(), options->busy, allowed,
              loadAverage().c_str());

  LineBench bench(daemon, peers + "/sdk-agent.mjs");
  std::vector<Row> within;
  std::vector<Row> over;
  const std::size_t runs = 5 * static_cast<std::size_t>(options->reps) + 3 * static_cast<std::size_t>(options->lossReps);
  if (!bench.start(runs) || !measureWithin(bench, options->reps, within) ||
      !measureOver(bench, options->lossReps, over)) {
    std::fprintf(stderr, "the measurement failed\n");
    return 1;
  }
  const int status = bench.finish();
  double stat = 0;
  double threads = 0;
  addCpu(within, stat, threads);
  addCpu(over, stat, threads);
  std::printf("\ndaemon CPU over all runs: stat %.0f ms, live threads %.0f ms\n", stat, threads);
  std::printf("load average at the end %s; the daemon exited %d\n", loadAverage().c_str(), status);
  return status == 0 ? 0 : 1;
}
