// stelko-progress at the bounds its readers allow, as the host meets it: one
// panel refresh of a workspace through the built plug-in's line protocol
// (a plugin/panelSnapshot naming the workspace as the current one, so the
// plug-in reads its folder at once), timed from the request line to the
// answer line. Each iteration starts a fresh process and asks it twice; the
// second refresh is the time shown (the first is a counter), and the
// process's peak resident memory (VmHWM) after both is read before it is
// told to stop. No strict status tool is run.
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
long peakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Two refreshes in a fresh plug-in, as the host asks after a change: the
// first in the new process, the second in the same process (where the
// memory the first took is at hand). Seconds from each request line to its
// answer line, the answer's size and the process's peak after both.
struct Refreshes {
  double firstSeconds = -1;
  double secondSeconds = -1;
  std::size_t answerBytes = 0;
  long peakKib = -1;
};

Refreshes refreshTwice(const fs::path& root) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("STELKO_") && !entry.starts_with("TZ=")) environment.push_back(entry);
  }
  environment.push_back("STELKO_GATE_CHECK=/nonexistent");
  environment.push_back("TZ=UTC");
  orvex::e2e::PipedChild plugin({{orvex::e2e::builtPath("plugins/progress/stelko-progress")}, environment, {}});
  Refreshes refreshes;
  if (!plugin.started()) return refreshes;
  for (double* seconds : {&refreshes.firstSeconds, &refreshes.secondSeconds}) {
    const std::string request =
        R"({"id":1,"jsonrpc":"2.0","method":"plugin/panelSnapshot","params":{"panel":"progress",)"
        R"("workspace":{"name":"bench","directory":")" +
        root.string() + "\"}}}\n";
    const auto start = Clock::now();
    if (!plugin.send(request)) return refreshes;
    const auto answer = plugin.nextLine(Clock::now() + std::chrono::minutes(10));
    if (!answer || !answer->text.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":)")) return refreshes;
    *seconds = std::chrono::duration<double>(answer->at - start).count();
    refreshes.answerBytes = answer->text.size();
  }
  refreshes.peakKib = peakKib(plugin.pid());
  plugin.finish();
  return refreshes;
}

// Each iteration is a fresh process; the time measured is its second
// refresh, the one a running plug-in gives the host.
void measureRefresh(benchmark::State& state, const std::string& name) {
  const fs::path root = fixture().roots.at(name);
  const double gates = static_cast<double>(fixture().gates[name]);
  Refreshes last;
  long peak = 0;
  double seconds = 0;
  double firstSeconds = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    last = refreshTwice(root);
    if (last.secondSeconds < 0) {
      state.SkipWithError("the plug-in gave no answer");
      return;
    }
    state.SetIterationTime(last.secondSeconds);
    seconds += last.secondSeconds;
    firstSeconds += last.firstSeconds;
    ++count;
    peak = std::max(peak, last.peakKib);
  }
  const double perRefresh = count > 0 ? seconds / static_cast<double>(count) : 0.0;
  state.counters["gates"] = gates;
  state.counters["ns_per_gate"] = gates > 0 ? perRefresh * 1e9 / gates : 0.0;
  state.counters["first_refresh_ms"] = count > 0 ? firstSeconds * 1e3 / static_cast<double>(count) : 0.0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["answer_bytes"] = static_cast<double>(last.answerBytes);
  gSummary["refresh/" + name + "#first"] = count > 0 ? firstSeconds * 1e3 / static_cast<double>(count) : 0.0;
  gSummary["refresh/" + name + "#peak"] = static_cast<double>(peak) / 1024.0;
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
  std::printf("\nsummary (same run, same files; a refresh in a running plug-in, a fresh process's first in brackets)\n");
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
        ->Iterations(name == std::string("96_ledgers") ? 3 : 10)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("floor_read/96_ledgers", floorRead)->Unit(benchmark::kMillisecond);
  return orvex::bench::runBenchmarksThenSummary(argc, argv, gSummary, printSummary);
}
