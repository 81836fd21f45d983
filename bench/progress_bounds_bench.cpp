// stelko-progress at the bounds its readers allow, as the host meets it: one
// panel refresh of a workspace through the built plug-in's line protocol
// (a plugin/panelSnapshot naming the workspace as the current one, so the
// plug-in reads its folder at once), timed from the request line to the
// answer line. One process serves each benchmark: its first refresh (in
// the fresh process) is a counter, every iteration is one more refresh of
// the running plug-in, and the process's peak resident memory (VmHWM) after
// all of them is read before it is told to stop. No strict status tool is
// run.
//
//   refresh/96_ledgers    one pipeline with 96 ledgers of 512 KiB each (the
//                         ledger and per-file bounds), about 1.5 million
//                         gates; counters: gates, ns per gate, peak MiB
//   refresh/2_ledgers     the same pipeline with 2 of those ledgers
//   floor_read/96_ledgers the open, read and close of the same 96 files in
//                         this process, nothing else
//   refresh/chain_4000    a pipeline whose folder holds a chain of 4,000
//                         nested empty folders beside its ledger
//   refresh/empty         a workspace without pipelines: the process's own
//                         peak, the baseline of the peaks above
//
// After the table a summary prints the time per gate at both sizes beside
// the plain read, and each peak beside the baseline.
//
//   ./build/default/bench/progress_bounds_bench
//   TMPDIR=/dev/shm ./build/default/bench/progress_bounds_bench   # files on tmpfs

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/run_times_reporter.h"
#include "plugins/progress/testing/folder_chain.h"
#include "tests/support/build_paths.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The readers' bounds: ledgers read per scope, bytes per ledger.
constexpr int kLedgers = 96;
constexpr std::size_t kLedgerBytes = 524'288;
constexpr int kChainDepth = 4'000;

std::map<std::string, double> gSummary;

// A ledger of bare gate declarations up to the byte bound: "- [ ] G<n>:
// gate number <n>", every fifth checked with a reviewer's note, every
// seventh handed off. Returns the gates written.
int writeLedger(const fs::path& file) {
  std::string text = "# Gates\n\n";
  std::string handoffs;
  for (int n = 1;; ++n) {
    std::string gate = (n % 5 == 0 ? "- [x] G" : "- [ ] G") + std::to_string(n) + ": gate number " + std::to_string(n) +
                       "\n" + (n % 5 == 0 ? "  EVIDENCE: ok\n" : "");
    const std::string handoff = n % 7 == 0 ? "ABANDON: G" + std::to_string(n) + " moved\n" : "";
    if (text.size() + gate.size() + handoffs.size() + handoff.size() > kLedgerBytes) {
      text += handoffs;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
      return n - 1;
    }
    text += gate;
    handoffs += handoff;
  }
}

struct Workspaces {
  orvex::e2e::ScratchDir scratch{"progress-bounds-bench"};
  fs::path base = scratch.dir();
  std::map<std::string, fs::path> roots;
  std::map<std::string, std::int64_t> gates;
  std::vector<fs::path> ledgerFiles;

  Workspaces() {
    const fs::path many = base / "ledgers96" / ".stelko" / "release";
    const fs::path two = base / "ledgers2" / ".stelko" / "release";
    fs::create_directories(many);
    fs::create_directories(two);
    std::int64_t counted = 0;
    for (int l = 1; l <= kLedgers; ++l) {
      char name[32];
      std::snprintf(name, sizeof name, "GATES-%03d.md", l);
      const int written = writeLedger(many / name);
      counted += written;
      ledgerFiles.push_back(many / name);
      if (l <= 2) {
        fs::copy_file(many / name, two / name);
        gates["2_ledgers"] += written;
      }
    }
    gates["96_ledgers"] = counted;
    roots["96_ledgers"] = base / "ledgers96";
    roots["2_ledgers"] = base / "ledgers2";

    const fs::path chained = base / "chain" / ".stelko" / "release";
    fs::create_directories(chained / "work");
    std::ofstream(chained / "GATES.md") << "# Gates\n\n- [ ] G1: the chain is walked\n";
    if (!orvex::progress::testing::makeFolderChain(chained / "work", kChainDepth)) {
      std::fprintf(stderr, "cannot make the chain of %d folders\n", kChainDepth);
    }
    roots["chain_4000"] = base / "chain";
    gates["chain_4000"] = 1;
    fs::create_directories(base / "empty");
    roots["empty"] = base / "empty";
  }
  ~Workspaces() { orvex::progress::testing::removeFolderChain(base / "chain" / ".stelko" / "release" / "work"); }
};

Workspaces& fixture() {
  static Workspaces f;
  return f;
}

// The process's peak resident set so far, in KiB.
long processPeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The built plug-in on pipes, as the host runs it, with no strict status
// tool; each refresh names `root` as the current workspace.
class RunningPlugin {
 public:
  explicit RunningPlugin(const fs::path& root)
      : plugin_({{orvex::e2e::builtPath("plugins/progress/stelko-progress")}, environment(), {}}),
        request_(R"({"id":1,"jsonrpc":"2.0","method":"plugin/panelSnapshot","params":{"panel":"progress",)"
                 R"("workspace":{"name":"bench","directory":")" +
                 root.string() + "\"}}}\n") {}
  ~RunningPlugin() { plugin_.finish(); }

  // Seconds from the request line to the answer line; negative when no
  // answer came.
  double refresh() {
    const auto start = Clock::now();
    if (!plugin_.started() || !plugin_.send(request_)) return -1;
    const auto answer = plugin_.nextLine(Clock::now() + std::chrono::minutes(10));
    if (!answer || !answer->text.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":)")) return -1;
    answerBytes_ = answer->text.size();
    return std::chrono::duration<double>(answer->at - start).count();
  }
  std::size_t answerBytes() const { return answerBytes_; }
  long peakKib() const { return processPeakKib(plugin_.pid()); }

 private:
  static std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("STELKO_") && !entry.starts_with("TZ=")) out.push_back(entry);
    }
    out.push_back("STELKO_GATE_CHECK=/nonexistent");
    out.push_back("TZ=UTC");
    return out;
  }

  orvex::e2e::PipedChild plugin_;
  std::string request_;
  std::size_t answerBytes_ = 0;
};

// One process for the whole benchmark: its first refresh (in the fresh
// process) is a counter, each iteration is one more refresh, and the peak
// is the process's after all of them.
void measureRefresh(benchmark::State& state, const std::string& name) {
  const double gates = static_cast<double>(fixture().gates[name]);
  RunningPlugin plugin(fixture().roots.at(name));
  const double first = plugin.refresh();
  if (first < 0) {
    state.SkipWithError("the plug-in gave no answer");
    return;
  }
  double seconds = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    const double taken = plugin.refresh();
    if (taken < 0) {
      state.SkipWithError("the plug-in gave no answer");
      return;
    }
    state.SetIterationTime(taken);
    seconds += taken;
    ++count;
  }
  const double perRefresh = count > 0 ? seconds / static_cast<double>(count) : 0.0;
  const double peak = static_cast<double>(plugin.peakKib()) / 1024.0;
  state.counters["gates"] = gates;
  state.counters["ns_per_gate"] = gates > 0 ? perRefresh * 1e9 / gates : 0.0;
  state.counters["first_refresh_ms"] = first * 1e3;
  state.counters["peak_MiB"] = peak;
  state.counters["answer_bytes"] = static_cast<double>(plugin.answerBytes());
  gSummary["refresh/" + name + "#first"] = first * 1e3;
  gSummary["refresh/" + name + "#peak"] = peak;
  gSummary["refresh/" + name + "#gates"] = gates;
}

void floorRead(benchmark::State& state) {
  std::string buffer(1 << 16, '\0');
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const fs::path& file : fixture().ledgerFiles) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["files"] = static_cast<double>(fixture().ledgerFiles.size());
}

void printSummary() {
  const auto v = [](const std::string& k) { return gSummary.contains(k) ? gSummary[k] : 0.0; };
  // Milliseconds over gates, in nanoseconds per gate.
  const auto perGate = [&](const std::string& timeName, const std::string& gatesName) {
    const double gates = v(gatesName);
    return gates > 0 ? v(timeName) * 1e6 / gates : 0.0;
  };
  std::printf("\nsummary (same run, same files; a refresh of the running plug-in, its first in brackets)\n");
  std::printf("  96 ledgers  refresh %8.1f ms (%8.1f)  %6.0f ns/gate   plain read %6.1f ms  %4.0f ns/gate\n",
              v("refresh/96_ledgers"), v("refresh/96_ledgers#first"),
              perGate("refresh/96_ledgers", "refresh/96_ledgers#gates"), v("floor_read/96_ledgers"),
              perGate("floor_read/96_ledgers", "refresh/96_ledgers#gates"));
  std::printf("   2 ledgers  refresh %8.1f ms (%8.1f)  %6.0f ns/gate\n", v("refresh/2_ledgers"),
              v("refresh/2_ledgers#first"), perGate("refresh/2_ledgers", "refresh/2_ledgers#gates"));
  std::printf("  chain of %d folders  refresh %8.1f ms (%8.1f)\n", kChainDepth, v("refresh/chain_4000"),
              v("refresh/chain_4000#first"));
  std::printf("  empty workspace      refresh %8.1f ms (%8.1f)\n", v("refresh/empty"), v("refresh/empty#first"));
  std::printf("  peak resident MiB: 96 ledgers %.1f, 2 ledgers %.1f, chain %.1f, empty workspace %.1f\n",
              v("refresh/96_ledgers#peak"), v("refresh/2_ledgers#peak"), v("refresh/chain_4000#peak"),
              v("refresh/empty#peak"));
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"96_ledgers", "2_ledgers", "chain_4000", "empty"}) {
    benchmark::RegisterBenchmark((std::string("refresh/") + name).c_str(),
                                 [name](benchmark::State& state) { measureRefresh(state, name); })
        ->UseManualTime()
        ->Iterations(name == std::string("96_ledgers") ? 5 : 20)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("floor_read/96_ledgers", floorRead)->Unit(benchmark::kMillisecond);
  return orvex::bench::runBenchmarksThenSummary(argc, argv, gSummary, printSummary);
}
