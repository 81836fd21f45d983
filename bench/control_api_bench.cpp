// Control API throughput and latency, through real pipes to the built
// orvex-divida, against `cat` relaying the same lines as the floor.
//
//   pipelined/<peer>   10,000 request lines written in one go by one
//                      thread while another reads the 10,000 answer lines;
//                      answers/s
//   round_trip/<peer>  one request line, then wait for its answer; the
//                      latency of each, p50 and p99 in microseconds
//
// Peers: status.get and hello (the daemon on a fresh state directory under
// $TMPDIR, default /tmp, removed afterwards), and cat (the same status.get
// lines echoed back: no parsing, no dispatch, no second thread, the cost of
// the pipes and the two processes alone). After the table the console
// output prints a summary beside the aim of at least 100,000 status.get
// answers per second pipelined.
//
// Each benchmark starts its own peer outside the timed loop.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/build_paths.h"

namespace {

constexpr std::size_t kPipelinedRequests = 10000;
constexpr double kAimAnswersPerSecond = 100000;
constexpr std::string_view kInstallationId = "0f8fad5b-d9cb-469f-a165-70867728950e";

enum class PeerKind { StatusGet, Hello, Cat };

std::string requestLine(PeerKind kind, std::size_t id) {
  return orvex::e2e::requestLine(id, kind == PeerKind::Hello ? "hello" : "status.get");
}

std::string requestBatch(PeerKind kind) {
  std::string batch;
  for (std::size_t i = 0; i < kPipelinedRequests; ++i) batch += requestLine(kind, i);
  return batch;
}

std::string findCat() {
  for (const char* path : {"/bin/cat", "/usr/bin/cat"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// The peer of one benchmark: the daemon on a fresh state directory, or cat.
class Peer {
 public:
  explicit Peer(PeerKind kind) : child_({.argv = arguments(kind, scratch_)}) {}
  // The peer ends on the end of its input, outside the timed loop.
  ~Peer() { child_.finish(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return child_.started(); }
  bool write(std::string_view data) { return child_.send(data); }
  bool readLines(std::size_t lines) { return child_.readLines(lines); }

 private:
  static std::vector<std::string> arguments(PeerKind kind, const orvex::e2e::ScratchDir& scratch) {
    if (kind == PeerKind::Cat) return {findCat()};
    if (!scratch.ok()) return {};
    return {orvex::e2e::builtPath("divida/orvex-divida"), "serve", "--installation-id", std::string(kInstallationId), "--state-dir",
            scratch.path("state")};
  }

  orvex::e2e::ScratchDir scratch_{"api-bench"};
  orvex::e2e::PipedChild child_;
};

void benchPipelined(benchmark::State& state, PeerKind kind) {
  const std::string batch = requestBatch(kind);
  Peer peer(kind);
  if (!peer.ok()) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  for (auto _ : state) {
    bool written = false;
    std::thread writer([&] { written = peer.write(batch); });
    const bool read = peer.readLines(kPipelinedRequests);
    writer.join();
    if (!written || !read) {
      state.SkipWithError("the peer stopped answering");
      return;
    }
  }
  const auto answers = static_cast<double>(state.iterations() * kPipelinedRequests);
  state.SetItemsProcessed(static_cast<std::int64_t>(answers));
  state.counters["answers_per_s"] = benchmark::Counter(answers, benchmark::Counter::kIsRate);
}

void benchRoundTrip(benchmark::State& state, PeerKind kind) {
  Peer peer(kind);
  if (!peer.ok()) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  std::vector<double> micros;
  std::size_t id = 0;
  for (auto _ : state) {
    const std::string line = requestLine(kind, id++);
    const auto start = std::chrono::steady_clock::now();
    if (!peer.write(line) || !peer.readLines(1)) {
      state.SkipWithError("the peer stopped answering");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

const char* peerName(PeerKind kind) {
  switch (kind) {
    case PeerKind::StatusGet: return "status.get";
    case PeerKind::Hello: return "hello";
    case PeerKind::Cat: return "cat";
  }
  return "?";
}

// Prints, after the table, the figures the aim is about.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto& slot = counters_[run.run_name.function_name];
      if (median || !slot.fromMedian) slot = {median, {}};
      for (const auto& [name, counter] : run.counters) slot.values[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    const double status = value("pipelined/status.get", "answers_per_s");
    const double hello = value("pipelined/hello", "answers_per_s");
    const double cat = value("pipelined/cat", "answers_per_s");
    char buf[512];
    if (status > 0 || hello > 0 || cat > 0) {
      std::snprintf(buf, sizeof buf,
                    "\npipelined answers/s: status.get %s, hello %s; cat floor %s (status.get at %s of the floor)\n"
                    "aim: status.get at least %.0f answers/s\n",
                    count(status).c_str(), count(hello).c_str(), count(cat).c_str(),
                    percent(status, cat).c_str(), kAimAnswersPerSecond);
      out << buf;
    }
    bool header = false;
    for (PeerKind kind : {PeerKind::StatusGet, PeerKind::Hello, PeerKind::Cat}) {
      const std::string name = std::string("round_trip/") + peerName(kind);
      const double p50 = value(name, "p50_us");
      if (p50 <= 0) continue;
      if (!header) out << "round trip us (p50 / p99):";
      std::snprintf(buf, sizeof buf, "%s %s %.1f / %.1f", header ? "," : "", peerName(kind), p50,
                    value(name, "p99_us"));
      out << buf;
      header = true;
    }
    if (header) out << "\n";
  }

 private:
  struct Slot {
    bool fromMedian = false;
    std::map<std::string, double> values;
  };

  double value(const std::string& benchmark, const std::string& counter) const {
    auto it = counters_.find(benchmark);
    if (it == counters_.end()) return 0;
    auto c = it->second.values.find(counter);
    return c == it->second.values.end() ? 0 : c->second;
  }
  static std::string count(double v) {
    if (v <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  static std::string percent(double a, double b) {
    if (a <= 0 || b <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * a / b);
    return buf;
  }

  std::map<std::string, Slot> counters_;
};

// The value of `--name=value` on the command line, or empty. Read before
// benchmark::Initialize, which consumes the library's flags.
std::string_view flagValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > name.size() + 1 && arg.starts_with(name) && arg[name.size()] == '=') {
      return arg.substr(name.size() + 1);
    }
  }
  return {};
}

bool wantColor(int argc, char** argv) {
  const std::string_view v = flagValue(argc, argv, "--benchmark_color");
  if (v.empty() || v == "auto") return ::isatty(STDOUT_FILENO) != 0;
  return v == "true" || v == "yes" || v == "1";
}

void registerAll() {
  for (PeerKind kind : {PeerKind::StatusGet, PeerKind::Hello, PeerKind::Cat}) {
    benchmark::RegisterBenchmark((std::string("pipelined/") + peerName(kind)).c_str(), benchPipelined, kind)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (PeerKind kind : {PeerKind::StatusGet, PeerKind::Hello, PeerKind::Cat}) {
    benchmark::RegisterBenchmark((std::string("round_trip/") + peerName(kind)).c_str(), benchRoundTrip, kind)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that dies must fail a write, not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  const bool color = wantColor(argc, argv);
  const std::string_view format = flagValue(argc, argv, "--benchmark_format");
  const bool console = format.empty() || format == "console";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  if (console) {
    SummaryReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
