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
//                         ledger and per-file bounds) of valid ASCII gates,
//                         about 1.4 million; counters: gates, ns per gate,
//                         peak MiB
//   refresh/2_ledgers     the same pipeline with 2 of those ledgers
//   refresh/<damaged>     the same bounds, filled with what a half-written
//                         file or a bad merge leaves (pipelineCases):
//                         malformed lines by the million, non-ASCII ledger
//                         names, unknown handoffs, ids and titles far from
//                         ASCII
//   refresh/broken_plans  96 pipelines (the panel's scope bound), each with
//                         a one-gate ledger and a PLAN.md of 512 KiB of
//                         short rows with too few columns: one coverage
//                         issue per row, about 3.4 million
//   floor_read/<name>     the open, read and close of the same files in
//                         this process, nothing else
//   refresh/chain_4000    a pipeline whose folder holds a chain of 4,000
//                         nested empty folders beside its ledger
//   refresh/empty         a workspace without pipelines: the process's own
//                         peak, the baseline of the peaks above
//
// After the table a summary prints each refresh beside the plain read and
// beside the valid ASCII pipeline, and each peak beside the baseline. With
// PROGRESS_BOUNDS_ANSWERS set to a folder, each pipeline's first answer line
// is written there, so two builds' answers can be compared byte for byte.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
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
constexpr int kBrokenPlanScopes = 96;

std::map<std::string, double> gSummary;

// What one ledger holds: its text and what the parser makes of it.
struct LedgerFill {
  std::string text;
  std::int64_t gates = 0;
  std::int64_t diagnostics = 0;
};

// A ledger of bare gate declarations up to the byte bound: "- [ ] G<n>:
// gate number <n>", every fifth checked with a reviewer's note, every
// seventh handed off.
LedgerFill validAsciiLedger() {
  LedgerFill fill{"# Gates\n\n"};
  std::string handoffs;
  for (int n = 1;; ++n) {
    std::string gate = (n % 5 == 0 ? "- [x] G" : "- [ ] G") + std::to_string(n) + ": gate number " + std::to_string(n) +
                       "\n" + (n % 5 == 0 ? "  EVIDENCE: ok\n" : "");
    const std::string handoff = n % 7 == 0 ? "ABANDON: G" + std::to_string(n) + " moved\n" : "";
    if (fill.text.size() + gate.size() + handoffs.size() + handoff.size() > kLedgerBytes) {
      fill.text += handoffs;
      return fill;
    }
    fill.text += gate;
    handoffs += handoff;
    ++fill.gates;
  }
}

// One line of a generated ledger and what it counts as.
struct GeneratedLine {
  std::string text;  // with its line feed
  int gates = 0;
  int diagnostics = 0;
};

// Lines from `line(n)` for n = 1, 2, ... while they fit the byte bound;
// `ledgerDiagnostics` are those the ledger as a whole adds.
LedgerFill generatedLedger(const std::function<GeneratedLine(int)>& line, int ledgerDiagnostics) {
  LedgerFill fill;
  fill.diagnostics = ledgerDiagnostics;
  for (int n = 1;; ++n) {
    const GeneratedLine next = line(n);
    if (fill.text.size() + next.text.size() > kLedgerBytes) return fill;
    fill.text += next.text;
    fill.gates += next.gates;
    fill.diagnostics += next.diagnostics;
  }
}

// Each a diagnostic of its own: malformed declarations, detached
// attributes, a malformed ABANDON.
GeneratedLine malformedLine(int n) {
  static const char* const kLines[] = {"- [ ]\n", "CHECK:\n", "- [x]\n", "ABANDON:\n", "EXPECT:\n"};
  return {kLines[n % 5], 0, 1};
}

// A valid gate, then a malformed declaration.
GeneratedLine everyOtherMalformedLine(int n) {
  if (n % 2 == 0) return {"- [x]\n", 0, 1};
  return {"- [ ] G" + std::to_string(n) + ": gate number " + std::to_string(n) + "\n", 1, 0};
}

// A handoff of a gate no line declares: one diagnostic each when the
// ledger ends.
GeneratedLine unknownAsciiHandoff(int n) { return {"ABANDON: U" + std::to_string(n) + " moved\n", 0, 1}; }

// The same with ids in decomposed form (e and a combining acute accent)
// and emoji with a skin tone.
GeneratedLine unknownNonAsciiHandoff(int n) {
  return {"ABANDON: e\u0301" + std::to_string(n) + "\U0001F44D\U0001F3FD moved\n", 0, 1};
}

// Gates with CJK ids and titles with a combining mark, a ZWJ family and a
// flag.
GeneratedLine nonAsciiGate(int n) {
  return {"- [ ] \u95a2\u9580" + std::to_string(n) + ": \u691c\u67fb e\u0301 \U0001F469\u200D\U0001F469\u200D\U0001F467 "
          "\U0001F1EF\U0001F1F5\n",
          1, 0};
}

// A pipeline of 96 ledgers at the byte bound, made on first use.
struct PipelineCase {
  const char* name;
  const char* fileNameFormat;  // printf format of the ledger's name, given its number
  std::function<LedgerFill()> ledger;
};

// A ledger's name in CJK letters with a decomposed accent, so that every
// diagnostic it gives has a name whose NFC form differs from its bytes.
constexpr const char* kNonAsciiLedgerName = "GATES-\u9032\u6357e\u0301-%03d.md";

const std::vector<PipelineCase>& pipelineCases() {
  static const std::vector<PipelineCase> cases = {
      {"96_ledgers", "GATES-%03d.md", validAsciiLedger},
      {"malformed", "GATES-%03d.md", [] { return generatedLedger(malformedLine, 0); }},
      {"malformed_non_ascii_names", kNonAsciiLedgerName, [] { return generatedLedger(malformedLine, 0); }},
      {"every_other_malformed", "GATES-%03d.md", [] { return generatedLedger(everyOtherMalformedLine, 0); }},
      // A ledger of handoffs alone declares nothing: one more diagnostic.
      {"unknown_handoffs", "GATES-%03d.md", [] { return generatedLedger(unknownAsciiHandoff, 1); }},
      {"unknown_non_ascii_handoffs", "GATES-%03d.md", [] { return generatedLedger(unknownNonAsciiHandoff, 1); }},
      {"non_ascii_gates", "GATES-%03d.md", [] { return generatedLedger(nonAsciiGate, 0); }},
  };
  return cases;
}

struct Workspace {
  explicit Workspace(fs::path at) : root(std::move(at)) {}
  fs::path root;
  std::int64_t gates = 0;
  std::int64_t diagnostics = 0;
  std::vector<fs::path> ledgerFiles;
};

class Workspaces {
 public:
  Workspaces() = default;
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;
  ~Workspaces() {
    if (made_.contains("chain_4000")) {
      orvex::progress::testing::removeFolderChain(base_ / "chain" / ".stelko" / "release" / "work");
    }
  }

  const Workspace& get(const std::string& name) {
    if (const auto found = made_.find(name); found != made_.end()) return found->second;
    return made_.emplace(name, make(name)).first->second;
  }

 private:
  Workspace make(const std::string& name) {
    if (name == "2_ledgers") {
      const Workspace& many = get("96_ledgers");
      Workspace two(base_ / "ledgers2");
      const fs::path folder = two.root / ".stelko" / "release";
      fs::create_directories(folder);
      const LedgerFill fill = validAsciiLedger();
      for (int l = 0; l < 2; ++l) {
        fs::copy_file(many.ledgerFiles[static_cast<std::size_t>(l)], folder / many.ledgerFiles[static_cast<std::size_t>(l)].filename());
        two.gates += fill.gates;
      }
      return two;
    }
    if (name == "chain_4000") {
      Workspace chain(base_ / "chain");
      const fs::path chained = chain.root / ".stelko" / "release";
      fs::create_directories(chained / "work");
      std::ofstream(chained / "GATES.md") << "# Gates\n\n- [ ] G1: the chain is walked\n";
      if (!orvex::progress::testing::makeFolderChain(chained / "work", kChainDepth)) {
        std::fprintf(stderr, "cannot make the chain of %d folders\n", kChainDepth);
      }
      chain.gates = 1;
      return chain;
    }
    if (name == "broken_plans") {
      Workspace plans(base_ / "plans");
      // "| 1.<n> | x |": a leaf row with too few columns, one diagnostic.
      std::string plan;
      std::int64_t rows = 0;
      for (int n = 1;; ++n) {
        const std::string row = "| 1." + std::to_string(n) + " | x |\n";
        if (plan.size() + row.size() > kLedgerBytes) break;
        plan += row;
        ++rows;
      }
      for (int s = 1; s <= kBrokenPlanScopes; ++s) {
        char scope[16];
        std::snprintf(scope, sizeof scope, "s%03d", s);
        const fs::path folder = plans.root / ".stelko" / scope;
        fs::create_directories(folder);
        std::ofstream(folder / "GATES.md") << "# Gates\n\n- [ ] G1: the plan is read\n";
        std::ofstream(folder / "PLAN.md", std::ios::binary | std::ios::trunc) << plan;
        plans.ledgerFiles.push_back(folder / "GATES.md");
        plans.ledgerFiles.push_back(folder / "PLAN.md");
        plans.gates += 1;
        plans.diagnostics += rows;
      }
      return plans;
    }
    if (name == "empty") {
      fs::create_directories(base_ / "empty");
      return Workspace(base_ / "empty");
    }
    for (const PipelineCase& c : pipelineCases()) {
      if (c.name != name) continue;
      Workspace made(base_ / c.name);
      const fs::path folder = made.root / ".stelko" / "release";
      fs::create_directories(folder);
      // Every ledger of a case holds the same lines.
      const LedgerFill fill = c.ledger();
      for (int l = 1; l <= kLedgers; ++l) {
        char fileName[128];
        std::snprintf(fileName, sizeof fileName, c.fileNameFormat, l);
        std::ofstream(folder / fileName, std::ios::binary | std::ios::trunc) << fill.text;
        made.ledgerFiles.push_back(folder / fileName);
        made.gates += fill.gates;
        made.diagnostics += fill.diagnostics;
      }
      return made;
    }
    std::fprintf(stderr, "no workspace named %s\n", name.c_str());
    return Workspace(base_ / "missing");
  }

  orvex::e2e::ScratchDir scratch_{"progress-bounds-bench"};
  fs::path base_ = scratch_.dir();
  std::map<std::string, Workspace> made_;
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
    answer_ = answer->text;
    return std::chrono::duration<double>(answer->at - start).count();
  }
  const std::string& answer() const { return answer_; }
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
  std::string answer_;
};

// The answer with the scratch folder's path taken out, into the folder
// PROGRESS_BOUNDS_ANSWERS names, when it names one.
void keepAnswer(const std::string& name, std::string answer, const fs::path& root) {
  const char* folder = std::getenv("PROGRESS_BOUNDS_ANSWERS");
  if (folder == nullptr || *folder == '\0') return;
  const std::string base = root.parent_path().string();
  for (std::size_t at; (at = answer.find(base)) != std::string::npos;) answer.replace(at, base.size(), "<base>");
  std::ofstream(fs::path(folder) / (name + ".json"), std::ios::binary | std::ios::trunc) << answer << '\n';
}

// One process for the whole benchmark: its first refresh (in the fresh
// process) is a counter, each iteration is one more refresh, and the peak
// is the process's after all of them.
void measureRefresh(benchmark::State& state, const std::string& name) {
  const Workspace& workspace = fixture().get(name);
  const double gates = static_cast<double>(workspace.gates);
  RunningPlugin plugin(workspace.root);
  const double first = plugin.refresh();
  if (first < 0) {
    state.SkipWithError("the plug-in gave no answer");
    return;
  }
  keepAnswer(name, plugin.answer(), workspace.root);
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
  state.counters["diagnostics"] = static_cast<double>(workspace.diagnostics);
  state.counters["ns_per_gate"] = gates > 0 ? perRefresh * 1e9 / gates : 0.0;
  state.counters["first_refresh_ms"] = first * 1e3;
  state.counters["peak_MiB"] = peak;
  state.counters["answer_bytes"] = static_cast<double>(plugin.answer().size());
  gSummary["refresh/" + name + "#first"] = first * 1e3;
  gSummary["refresh/" + name + "#peak"] = peak;
  gSummary["refresh/" + name + "#gates"] = gates;
  gSummary["refresh/" + name + "#diagnostics"] = static_cast<double>(workspace.diagnostics);
}

void floorRead(benchmark::State& state, const std::string& name) {
  const Workspace& workspace = fixture().get(name);
  std::string buffer(1 << 16, '\0');
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const fs::path& file : workspace.ledgerFiles) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["files"] = static_cast<double>(workspace.ledgerFiles.size());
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
  std::printf("  96 ledgers of 512 KiB each, beside the valid ASCII ones:\n");
  std::printf("    %-28s %9s %9s %10s %10s %9s %7s %9s\n", "ledgers hold", "gates", "diagn.", "refresh ms", "(first)",
              "x ASCII", "MiB", "read ms");
  const double ascii = v("refresh/96_ledgers");
  for (const PipelineCase& c : pipelineCases()) {
    const std::string r = std::string("refresh/") + c.name;
    if (!gSummary.contains(r)) continue;
    std::printf("    %-28s %9.0f %9.0f %10.1f %10.1f %9.2f %7.1f %9.1f\n", c.name, v(r + "#gates"),
                v(r + "#diagnostics"), v(r), v(r + "#first"), ascii > 0 ? v(r) / ascii : 0.0, v(r + "#peak"),
                v(std::string("floor_read/") + c.name));
  }
  if (gSummary.contains("refresh/broken_plans")) {
    const std::string r = "refresh/broken_plans";
    std::printf("  %d pipelines with a broken 512 KiB PLAN.md each, beside the valid ASCII ones:\n", kBrokenPlanScopes);
    std::printf("    %-28s %9.0f %9.0f %10.1f %10.1f %9.2f %7.1f %9.1f\n", "broken plans", v(r + "#gates"),
                v(r + "#diagnostics"), v(r), v(r + "#first"), ascii > 0 ? v(r) / ascii : 0.0, v(r + "#peak"),
                v("floor_read/broken_plans"));
  }
  std::printf("  chain of %d folders  refresh %8.1f ms (%8.1f)\n", kChainDepth, v("refresh/chain_4000"),
              v("refresh/chain_4000#first"));
  std::printf("  empty workspace      refresh %8.1f ms (%8.1f)\n", v("refresh/empty"), v("refresh/empty#first"));
  std::printf("  peak resident MiB: 96 ledgers %.1f, 2 ledgers %.1f, chain %.1f, empty workspace %.1f\n",
              v("refresh/96_ledgers#peak"), v("refresh/2_ledgers#peak"), v("refresh/chain_4000#peak"),
              v("refresh/empty#peak"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> refreshed;
  for (const PipelineCase& c : pipelineCases()) refreshed.push_back(c.name);
  refreshed.insert(refreshed.begin() + 1, "2_ledgers");
  refreshed.push_back("broken_plans");
  refreshed.push_back("chain_4000");
  refreshed.push_back("empty");
  for (const std::string& name : refreshed) {
    // The pipelines at the ledger bounds take about a second a refresh.
    const bool large = name != "2_ledgers" && name != "chain_4000" && name != "empty";
    benchmark::RegisterBenchmark(("refresh/" + name).c_str(),
                                 [name](benchmark::State& state) { measureRefresh(state, name); })
        ->UseManualTime()
        ->Iterations(name == "96_ledgers" ? 5 : large ? 2 : 20)
        ->Unit(benchmark::kMillisecond);
  }
  std::vector<std::string> read;
  for (const PipelineCase& c : pipelineCases()) read.push_back(c.name);
  read.push_back("broken_plans");
  for (const std::string& name : read) {
    benchmark::RegisterBenchmark(("floor_read/" + name).c_str(),
                                 [name](benchmark::State& state) { floorRead(state, name); })
        ->Unit(benchmark::kMillisecond);
  }
  return orvex::bench::runBenchmarksThenSummary(argc, argv, gSummary, printSummary);
}
