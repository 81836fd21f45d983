// The progress benches' workspaces: 64 host workspace roots holding 96
// pipeline folders in all (the first 32 roots two each), each with the
// files agents keep (a ledger of twelve gates, a plan of twenty leaves, a
// dispatch record of four waves, a status log of 200 events, a session
// file), written once under $TMPDIR and removed at exit; a stand-in
// gate-check script for node that counts its runs; and the plain read of
// the same files that is every reader's floor; with the two floors both
// progress benches time.
//
// Plain values; one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/executable_search.h"
#include "plugins/progress/strict_status.h"
#include "tests/support/scratch_dir.h"

namespace orvex::bench {

inline constexpr int kProgressRoots = 64;
inline constexpr int kProgressScopes = 96;

namespace progress_files {

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ledger() {
  std::string text = "# Gates\n\n";
  for (int g = 1; g <= 12; ++g) {
    text += "- [" + std::string(g % 3 == 0 ? "x" : " ") + "] G" + std::to_string(g) + ": gate number " +
            std::to_string(g) + "\n  CHECK: make check-" + std::to_string(g) + "\n  EXPECT: ok\n  EVIDENCE: " +
            (g % 3 == 0 ? "Reviewed by the release owner" : "pending") + "\n\n";
  }
  return text;
}

inline std::string plan() {
  std::string text = "| id | owns | needs | tier | wave | state |\n|---|---|---|---|---|---|\n";
  const char* states[] = {"VERIFIED", "IN-FLIGHT", "READY", "WAITING"};
  for (int l = 1; l <= 20; ++l) {
    text += "| 1." + std::to_string(l) + " | src/part" + std::to_string(l) + " | " +
            (l > 1 ? "1." + std::to_string(l - 1) : "-") + " | core | " + std::to_string(1 + l / 5) + " | " +
            states[l % 4] + " |\n";
  }
  return text;
}

inline std::string dispatch() {
  std::string waves;
  for (int w = 1; w <= 4; ++w) {
    if (w > 1) waves += ",";
    waves += "\"w" + std::to_string(w) + R"(":{"state":"open","leaves":["leaf-1.)" + std::to_string(w) +
             R"("],"started":{},"returned":{},"openedAt":"2025-01-0)" + std::to_string(w) + "T00:00:00Z\"}";
  }
  return R"({"schema":1,"waves":{)" + waves + "}}";
}

inline std::string statusLog() {
  std::string text;
  for (int e = 0; e < 200; ++e) {
    char line[64];
    std::snprintf(line, sizeof line, "2025-01-01T%02d:%02d:00Z leaf 1.%d progressed\n", e / 60, e % 60, e % 20);
    text += line;
  }
  return text;
}

}  // namespace progress_files

struct ProgressWorkspaces {
  e2e::ScratchDir scratch{"progress-bench"};
  std::filesystem::path base = scratch.dir();
  std::vector<json::Value> records;  // the host's workspaces/list records
  std::vector<std::filesystem::path> stateFolders;
  std::vector<std::filesystem::path> filesRead;
  std::filesystem::path checker;
  std::filesystem::path calls;

  ProgressWorkspaces() {
    namespace fs = std::filesystem;
    const std::string ledger = progress_files::ledger();
    const std::string plan = progress_files::plan();
    const std::string dispatch = progress_files::dispatch();
    const std::string log = progress_files::statusLog();
    for (int r = 0; r < kProgressRoots; ++r) {
      char name[16];
      std::snprintf(name, sizeof name, "ws%02d", r);
      const fs::path root = base / name;
      fs::create_directories(root);
      records.push_back(json::Value::object({{"directory", json::Value::string(root.string())}}));
      stateFolders.push_back(root / ".stelko");
      for (int s = 0; s < (r < kProgressScopes - kProgressRoots ? 2 : 1); ++s) {
        const fs::path scope = root / ".stelko" / ("release-" + std::to_string(s + 1));
        const std::pair<const char*, const std::string*> files[] = {
            {"GATES.md", &ledger}, {"PLAN.md", &plan}, {"dispatch.json", &dispatch}, {"status.log", &log}};
        for (const auto& [file, text] : files) {
          progress_files::write(scope / file, *text);
          filesRead.push_back(scope / file);
        }
        progress_files::write(scope / "session", "session-" + std::to_string(r) + "\n");
        filesRead.push_back(scope / "session");
      }
    }
    checker = base / "tool" / "gate-check.mjs";
    calls = base / "tool" / "calls.log";
    progress_files::write(checker,
                          "import fs from 'node:fs';\n"
                          "fs.appendFileSync(new URL('./calls.log', import.meta.url), 'x\\n');\n"
                          "console.log('GATES.md: 12 gates');\nconsole.log('UNMET: 8 (met: 4, abandoned: 0)');\n");
  }
  // How many times the stand-in script has run so far.
  int nodeRuns() const {
    std::ifstream in(calls);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // The floor: a listing of each root's .stelko folder and the open, read
  // and close of every file a collection reads. Returns the bytes read.
  std::size_t plainRead() const {
    std::string buffer(1 << 16, '\0');
    std::size_t bytes = 0;
    for (const std::filesystem::path& folder : stateFolders) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) (void)entry;
    }
    for (const std::filesystem::path& file : filesRead) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    return bytes;
  }

  // A collector that runs no strict status tool (the fallback reading), or
  // one that runs the stand-in script with the real node.
  static progress::ProgressCollector collectorWithoutNode() {
    return collectorWith({{"STELKO_GATE_CHECK", "/nonexistent"}, {"PATH", ""}});
  }
  progress::ProgressCollector collectorWithNode(const std::filesystem::path& node) const {
    return collectorWith({{"STELKO_NODE", node.string()}, {"STELKO_GATE_CHECK", checker.string()}});
  }

 private:
  static progress::ProgressCollector collectorWith(progress::Environment environment) {
    progress::ProgressCollector collector;
    collector.environment = std::move(environment);
    return collector;
  }
};

// node from the usual places, or none, in which case the benchmark is
// reported as skipped.
inline std::optional<std::filesystem::path> nodeOrSkip(benchmark::State& state) {
  auto node = progress::findExecutable({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, {"node"}, {});
  if (!node) state.SkipWithError("node is not installed");
  return node;
}

inline void measurePlainRead(benchmark::State& state, const ProgressWorkspaces& workspaces) {
  for (auto _ : state) benchmark::DoNotOptimize(workspaces.plainRead());
  state.counters["files"] = static_cast<double>(workspaces.filesRead.size());
}

// One status command of the stand-in: the floor of one scope's strict status.
inline void measureNodeLaunch(benchmark::State& state, const ProgressWorkspaces& workspaces) {
  const auto node = nodeOrSkip(state);
  if (!node) return;
  const progress::StatusTool tool{*node, workspaces.checker};
  const std::filesystem::path root = workspaces.base / "ws00";
  for (auto _ : state) benchmark::DoNotOptimize(progress::runStatusTool(tool, root, "release-1"));
}

// The summary line of a reading with node beside as many bare launches.
inline void printBesideBareLaunches(const char* label, double ms, double launches, double launchMs) {
  const double bare = launches * launchMs;
  std::printf("  %-15s %10.1f ms   %3.0f bare launches %10.1f ms   ratio %.2f\n", label, ms, launches, bare,
              bare > 0 ? ms / bare : 0.0);
}

}  // namespace orvex::bench
