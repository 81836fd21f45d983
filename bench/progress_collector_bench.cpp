// The progress collector against its floors, measured in the same run on
// the same files.
//
//   collect/64x96        ProgressCollector::collect over 64 host workspace
//                        records whose roots hold 96 scopes in all (each
//                        with ledgers, a plan, a dispatch record, a status
//                        log and a session file), no strict status tool
//   floor_read/64x96     a listing of each root's .stelko folder and the
//                        open, read and close of every file the collection
//                        reads, nothing else: the floor of any reader
//   collect_node/64x96   the same collection with a stand-in gate-check
//                        script run by the real node for every scope, with
//                        the plug-in's own time limits: node launches per
//                        refresh, and how many ran past the limit
//   node_launch          one status command of the same stand-in: the floor
//                        of one scope's strict status
//
// After the table a summary prints the ratios: the collection without node
// beside the plain read, and the collection with node beside 96 bare
// launches.
//
//   ./build/default/bench/progress_collector_bench
//   TMPDIR=/dev/shm ./build/default/bench/progress_collector_bench   # files on tmpfs

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "plugins/progress/collector.h"
#include "plugins/progress/executable_search.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex::progress;

constexpr int kRoots = 64;
constexpr int kScopes = 96;

std::map<std::string, double> gSummary;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Pipeline files of the size agents keep: a ledger of twelve gates, a plan
// of twenty leaves, a dispatch record of four waves, a status log of 200
// events.
std::string ledgerText() {
  std::string text = "# Gates\n\n";
  for (int g = 1; g <= 12; ++g) {
    text += "- [" + std::string(g % 3 == 0 ? "x" : " ") + "] G" + std::to_string(g) + ": gate number " +
            std::to_string(g) + "\n  CHECK: make check-" + std::to_string(g) + "\n  EXPECT: ok\n  EVIDENCE: " +
            (g % 3 == 0 ? "Reviewed by the release owner" : "pending") + "\n\n";
  }
  return text;
}

std::string planText() {
  std::string text = "| id | owns | needs | tier | wave | state |\n|---|---|---|---|---|---|\n";
  const char* states[] = {"VERIFIED", "IN-FLIGHT", "READY", "WAITING"};
  for (int l = 1; l <= 20; ++l) {
    text += "| 1." + std::to_string(l) + " | src/part" + std::to_string(l) + " | " +
            (l > 1 ? "1." + std::to_string(l - 1) : "-") + " | core | " + std::to_string(1 + l / 5) + " | " +
            states[l % 4] + " |\n";
  }
  return text;
}

std::string dispatchText() {
  std::string waves;
  for (int w = 1; w <= 4; ++w) {
    if (w > 1) waves += ",";
    waves += "\"w" + std::to_string(w) + R"(":{"state":"open","leaves":["leaf-1.)" + std::to_string(w) +
             R"("],"started":{},"returned":{},"openedAt":"2025-01-0)" + std::to_string(w) + "T00:00:00Z\"}";
  }
  return R"({"schema":1,"waves":{)" + waves + "}}";
}

std::string statusLogText() {
  std::string text;
  for (int e = 0; e < 200; ++e) {
    char line[64];
    std::snprintf(line, sizeof line, "2025-01-01T%02d:%02d:00Z leaf 1.%d progressed\n", e / 60, e % 60, e % 20);
    text += line;
  }
  return text;
}

struct Fixture {
  fs::path base;
  std::vector<orvex::json::Value> records;
  std::vector<fs::path> stateFolders;
  std::vector<fs::path> filesRead;
  fs::path checker;
  fs::path calls;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/progress-bench-XXXXXX";
    base = ::mkdtemp(pattern.data());
    const std::string ledger = ledgerText();
    const std::string plan = planText();
    const std::string dispatch = dispatchText();
    const std::string log = statusLogText();
    for (int r = 0; r < kRoots; ++r) {
      char name[16];
      std::snprintf(name, sizeof name, "ws%02d", r);
      const fs::path root = base / name;
      fs::create_directories(root);
      records.push_back(orvex::json::Value::object({{"directory", orvex::json::Value::string(root.string())}}));
      stateFolders.push_back(root / ".stelko");
      // 96 scopes over 64 roots: the first 32 roots hold two.
      for (int s = 0; s < (r < kScopes - kRoots ? 2 : 1); ++s) {
        const fs::path scope = root / ".stelko" / ("release-" + std::to_string(s + 1));
        const std::pair<const char*, const std::string*> files[] = {
            {"GATES.md", &ledger}, {"PLAN.md", &plan}, {"dispatch.json", &dispatch}, {"status.log", &log}};
        for (const auto& [file, text] : files) {
          writeFile(scope / file, *text);
          filesRead.push_back(scope / file);
        }
        writeFile(scope / "session", "session-" + std::to_string(r) + "\n");
        filesRead.push_back(scope / "session");
      }
    }
    checker = base / "tool" / "gate-check.mjs";
    calls = base / "tool" / "calls.log";
    writeFile(checker,
              "import fs from 'node:fs';\n"
              "fs.appendFileSync(new URL('./calls.log', import.meta.url), 'x\\n');\n"
              "console.log('GATES.md: 12 gates');\nconsole.log('UNMET: 8 (met: 4, abandoned: 0)');\n");
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  int nodeRuns() const {
    std::ifstream in(calls);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::optional<fs::path> nodeExecutable() {
  return findExecutable({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, {"node"}, {});
}

ProgressCollector collectorWith(Environment environment) {
  ProgressCollector collector;
  collector.environment = std::move(environment);
  return collector;
}

void collectWithoutTool(benchmark::State& state) {
  const ProgressCollector collector = collectorWith({{"STELKO_GATE_CHECK", "/nonexistent"}, {"PATH", ""}});
  std::size_t scopes = 0;
  for (auto _ : state) {
    const CollectionSnapshot snapshot = collector.collect(fixture().records);
    scopes = snapshot.scopes.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["scopes"] = static_cast<double>(scopes);
}

void floorRead(benchmark::State& state) {
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& folder : fixture().stateFolders) {
      for (const auto& entry : fs::directory_iterator(folder)) benchmark::DoNotOptimize(entry);
    }
    for (const fs::path& file : fixture().filesRead) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(fixture().filesRead.size());
}

void collectWithNode(benchmark::State& state) {
  const auto node = nodeExecutable();
  if (!node) {
    state.SkipWithError("node is not installed");
    return;
  }
  const ProgressCollector collector =
      collectorWith({{"STELKO_NODE", node->string()}, {"STELKO_GATE_CHECK", fixture().checker.string()}});
  const int before = fixture().nodeRuns();
  std::int64_t refreshes = 0;
  std::int64_t timeouts = 0;
  std::int64_t authoritative = 0;
  for (auto _ : state) {
    const CollectionSnapshot snapshot = collector.collect(fixture().records);
    ++refreshes;
    for (const CoverageIssue& issue : snapshot.coverage) timeouts += issue.kind == CoverageKind::Timeout ? 1 : 0;
    for (const ScopeProgress& scope : snapshot.scopes) authoritative += scope.authoritative ? 1 : 0;
  }
  const double perRefresh = static_cast<double>(fixture().nodeRuns() - before) / static_cast<double>(refreshes);
  state.counters["node_launches_per_refresh"] = perRefresh;
  state.counters["timeouts_per_refresh"] = static_cast<double>(timeouts) / static_cast<double>(refreshes);
  state.counters["authoritative_per_refresh"] = static_cast<double>(authoritative) / static_cast<double>(refreshes);
  gSummary["node_launches_per_refresh"] = perRefresh;
}

void nodeLaunch(benchmark::State& state) {
  const auto node = nodeExecutable();
  if (!node) {
    state.SkipWithError("node is not installed");
    return;
  }
  const StatusTool tool{*node, fixture().checker};
  const fs::path root = fixture().base / "ws00";
  for (auto _ : state) benchmark::DoNotOptimize(runStatusTool(tool, root, "release-1"));
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // A fixed iteration count shows in the name; the summary goes by the
      // name as registered.
      std::string name = run.benchmark_name();
      if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) name.resize(fixed);
      gSummary[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printSummary() {
  const auto v = [](const std::string& k) { return gSummary.contains(k) ? gSummary[k] : 0.0; };
  const auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nsummary (same run, same files)\n");
  std::printf("  collect         %10.1f ms   plain read        %10.1f ms   ratio %.2f\n", v("collect/64x96"),
              v("floor_read/64x96"), ratio(v("collect/64x96"), v("floor_read/64x96")));
  const double bare = v("node_launch") * v("node_launches_per_refresh");
  std::printf("  collect + node  %10.1f ms   %3.0f bare launches %10.1f ms   ratio %.2f\n", v("collect_node/64x96"),
              v("node_launches_per_refresh"), bare, ratio(v("collect_node/64x96"), bare));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("collect/64x96", collectWithoutTool)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor_read/64x96", floorRead)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("collect_node/64x96", collectWithNode)->Iterations(2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("node_launch", nodeLaunch)->Iterations(30)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary();
  return 0;
}
