// orvex-agent-hook's "stop" event on a repository of 10,000 files with a
// 1 MiB change, beside the git commands that event has to run and beside a
// plain `git diff` of the same change, all in the same run on the same
// repository, taking turns in each of fifteen rounds. Medians of:
//
//   hook_stop            the built hook, `codex stop`, as an agent runs it:
//                        snapshot of the working tree, diff against the
//                        session's baseline, summary file; wall time per event
//   git_hook_commands    the git commands the hook runs for that event, run
//                        directly: rev-parse (index path and HEAD), a copy of
//                        the user's index, read-tree -m HEAD, add -A,
//                        write-tree, diff --binary
//   git_fresh_index      the same snapshot from an empty temporary index
//                        (read-tree HEAD; every file hashed again), the form
//                        the hook avoids by seeding its index
//   git_diff             `git diff` of the working tree against the index
//
// After the table a summary prints hook_stop / git_hook_commands beside the
// aim (at most 1.5) and the other ratios.
//
//   ./build/default/bench/agent_hook_bench
//   TMPDIR=/dev/shm ./build/default/bench/agent_hook_bench   # repository on tmpfs

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/posix/child_process.h"
#include "tests/support/build_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 512;
constexpr std::size_t kChangeBytes = 1 << 20;
constexpr int kRuns = 15;
constexpr std::int64_t kTimeLimitMs = 600'000;

std::map<std::string, double> gMedians;

struct Bench {
  std::string root;
  std::string repo;
  std::string home;
  std::string baselineTree;
  std::vector<std::string> env;
};

Bench* gBench = nullptr;

orvex::ChildResult run(std::vector<std::string> argv, const std::string& dir,
                       std::vector<std::pair<std::string, std::string>> extra = {}, bool capture = false) {
  orvex::ChildOptions o;
  o.argv = std::move(argv);
  std::vector<std::string> env = gBench->env;
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  o.environment = env;
  o.workingDirectory = dir;
  o.output = capture ? orvex::OutputTarget::Capture : orvex::OutputTarget::Null;
  o.outputLimit = 64 << 20;
  o.timeLimitMs = kTimeLimitMs;
  auto r = orvex::runChild(o);
  if (!r || !r->exitedWith(0)) {
    std::fprintf(stderr, "command failed: %s\n", o.argv.size() > 1 ? o.argv[1].c_str() : o.argv[0].c_str());
    std::exit(1);
  }
  return *r;
}

std::string git(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
  args.insert(args.begin(), "/usr/bin/git");
  std::string out = run(std::move(args), gBench->repo, std::move(extra), true).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string hookPath() {
  const char* given = std::getenv("ORVEX_AGENT_HOOK_BENCH_PROGRAM");
  return given != nullptr ? given : orvex::e2e::builtPath("agent-hook/orvex-agent-hook");
}

void setUp(Bench& b) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/hook-bench-XXXXXX";
  b.root = ::mkdtemp(pattern.data());
  b.repo = b.root + "/repo";
  b.home = b.root + "/orvex";
  b.env = {"PATH=/usr/bin:/bin",          "HOME=" + b.root,          "ORVEX_HOME=" + b.home,
           "GIT_CONFIG_NOSYSTEM=1",       "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Bench",
           "GIT_AUTHOR_EMAIL=b@invalid",  "GIT_COMMITTER_NAME=Bench",    "GIT_COMMITTER_EMAIL=b@invalid",
           "TMPDIR=" + b.root};
  gBench = &b;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = fs::path(b.repo) / ("d" + std::to_string(i / kFilesPerFolder));
    fs::create_directories(dir);
    std::string text;
    while (text.size() < kFileBytes) text += "file " + std::to_string(i) + " line " + std::to_string(text.size()) + "\n";
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << text;
  }
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "start"});
  // A fresh stat cache in the user's index, as a working repository has;
  // written a moment after the files, so git need not treat them as
  // possibly changed within the index's own clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  git({"status", "--porcelain"});
  // The session's baseline, taken as the agent's first prompt takes it.
  orvex::ChildOptions o;
  o.argv = {hookPath(), "codex", "user-prompt"};
  o.environment = b.env;
  o.input = "{\"session_id\":\"bench-1\",\"cwd\":\"" + b.repo + "\"}";
  o.output = orvex::OutputTarget::Null;
  o.timeLimitMs = kTimeLimitMs;
  (void)orvex::runChild(o);
  std::ifstream in(b.home + "/app-support/history/summaries/v1/codex/bench-1.baseline.json");
  std::string baseline((std::istreambuf_iterator<char>(in)), {});
  const std::size_t at = baseline.find("\"tree\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "no baseline was taken\n");
    std::exit(1);
  }
  b.baselineTree = baseline.substr(at + 8, 40);
  // The 1 MiB change: one file rewritten with new lines.
  std::string change;
  for (int line = 0; change.size() < kChangeBytes; ++line) change += "changed line " + std::to_string(line) + " of the agent's edit\n";
  std::ofstream(fs::path(b.repo) / "d7" / "f700.txt") << change;
}

double timedMs(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void snapshotAndDiff(bool seeded) {
  const std::string index = gBench->root + "/bench-index";
  fs::remove(index);
  const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", index}};
  if (seeded) {
    std::string userIndex =
        git({"rev-parse", "--path-format=absolute", "--git-path", "index", "--verify", "-q", "HEAD"});
    userIndex = userIndex.substr(0, userIndex.find('\n'));
    // Copied with its times, as the hook copies it (git's same-tick check
    // reads the index file's time).
    fs::copy_file(userIndex, index);
    fs::last_write_time(index, fs::last_write_time(userIndex));
    git({"read-tree", "-m", "HEAD"}, env);
  } else {
    git({"rev-parse", "--verify", "HEAD"});
    git({"read-tree", "HEAD"}, env);
  }
  git({"add", "-A", "--", "."}, env);
  const std::string tree = git({"write-tree"}, env);
  git({"diff", "--binary", "--no-ext-diff", gBench->baselineTree, tree});
  fs::remove(index);
}

// The four measurements take turns within each round, so a change in the
// machine's load during the run weighs on all of them alike.
void stopEvent(benchmark::State& state) {
  orvex::ChildOptions hook;
  hook.argv = {hookPath(), "codex", "stop"};
  hook.environment = gBench->env;
  hook.input = "{\"session_id\":\"bench-1\",\"cwd\":\"" + gBench->repo + "\"}";
  hook.timeLimitMs = kTimeLimitMs;
  std::map<std::string, std::vector<double>> ms;
  for (auto _ : state) {
    const double hookMs = timedMs([&] {
      auto r = orvex::runChild(hook);
      if (!r || r->output != "{}\n") std::fprintf(stderr, "hook run failed\n");
    });
    ms["hook_stop"].push_back(hookMs);
    ms["git_hook_commands"].push_back(timedMs([] { snapshotAndDiff(true); }));
    ms["git_fresh_index"].push_back(timedMs([] { snapshotAndDiff(false); }));
    ms["git_diff"].push_back(timedMs([] { git({"diff"}); }));
    state.SetIterationTime(hookMs / 1e3);
  }
  for (const auto& [name, values] : ms) {
    gMedians[name] = median(values);
    state.counters[name + "_ms"] = gMedians[name];
  }
  std::ifstream diff(gBench->home + "/app-support/history/summaries/v1/codex/bench-1.diff", std::ios::binary);
  state.counters["diff_bytes"] = static_cast<double>(std::string((std::istreambuf_iterator<char>(diff)), {}).size());
}

void printSummary() {
  const auto v = [](const char* k) { return gMedians.count(k) ? gMedians.at(k) : 0.0; };
  const auto ratio = [&](const char* a, const char* b) { return v(b) > 0 ? v(a) / v(b) : 0.0; };
  std::printf("\nsummary (medians, same run; %d files, %zu-byte change)\n", kFiles, kChangeBytes);
  std::printf("  hook stop            %8.1f ms\n", v("hook_stop"));
  std::printf("  git, hook's commands %8.1f ms   hook / these %.2f   (aim: at most 1.50)\n", v("git_hook_commands"),
              ratio("hook_stop", "git_hook_commands"));
  std::printf("  git, fresh index     %8.1f ms   hook / these %.2f\n", v("git_fresh_index"),
              ratio("hook_stop", "git_fresh_index"));
  std::printf("  git diff             %8.1f ms   hook / git diff %.2f\n", v("git_diff"), ratio("hook_stop", "git_diff"));
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  setUp(bench);
  benchmark::RegisterBenchmark("stop_event", stopEvent)
      ->UseManualTime()
      ->Iterations(kRuns)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  fs::remove_all(bench.root);
  return 0;
}
