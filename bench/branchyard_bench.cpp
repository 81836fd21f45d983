// branchyard against the git commands it runs, measured in the same run on
// the same repository (50 worktrees, each one commit ahead, and 2,000 local
// branches):
//
//   snapshot/50x2000   WorktreeRepository::snapshot with a fresh dirty-check
//                      cache (so the window runs its 4 status checks),
//                      worktreePanelContent and the canonical JSON of the tree
//   raw_git/50x2000    the same git commands started directly, one after
//                      another, with nothing read from their output: the
//                      floor of any reader that asks git the same questions
//   chooser/2000       the expanded merge-target chooser and the whole
//                      content over an in-memory snapshot with 2,000 branches
//
// After the table a summary prints the snapshot's ratio over the raw
// commands (aim: at most 1.25).
//
//   ./build/default/bench/branchyard_bench
//   TMPDIR=/dev/shm ./build/default/bench/branchyard_bench   # the repository on tmpfs

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "plugins/kit/envelope.h"
#include "plugins/worktrees/choices.h"
#include "plugins/worktrees/panel.h"
#include "plugins/worktrees/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::branchyard;

// Counts the main worktree too: the fixture adds kWorktrees - 1 linked worktrees, so 49 linked
// plus main give the 50 entries that snapshotPanel checks for.
constexpr int kWorktrees = 50;
// The total includes every branch: 1,950 topic branches, 49 wt branches and main make 2,000, the
// count snapshotPanel checks for.
constexpr int kBranches = 2'000;
// A fixed clock is passed to both the snapshot and the panel, so every iteration renders against
// the same time, not the wall clock.
constexpr Seconds kNow = 1'800'000'000;

// Filled by SummaryReporter and keyed by benchmark name without its iterations suffix. main reads
// it after the runs, and a name that never ran reads as 0.0.
std::map<std::string, double> gSummary;

// For setup only: a failed start or a nonzero exit ends the process with status 1, so the fixture
// never returns a half-built repository.
std::string run(const std::vector<std::string>& argv, const std::string& input = "") {
  ChildOptions options;
  options.argv = argv;
  options.environment = gitEnvironment();
  if (!input.empty()) options.input = input;
  options.outputLimit = kGitOutputLimit;
  options.timeLimitMs = 120'000;
  const auto result = runChild(options);
  if (!result || !result->exitedWith(0)) {
    std::fprintf(stderr, "setup failed: %s\n", argv.size() > 3 ? argv[3].c_str() : argv[0].c_str());
    std::exit(1);
  }
  return result->output;
}

// worktrees and tips are parallel: tips[i] is the commit made in worktrees[i], one ahead of
// targetTip.
struct Fixture {
  std::string base;
  std::string root;
  std::string targetTip;
  std::vector<std::string> worktrees;  // linked ones
  std::vector<std::string> tips;       // their branch tips
};

const Fixture& fixture() {
  // The static local is built once, on the first call. main calls fixture() before timing, so
  // repository setup is never inside a measured iteration.
  static const Fixture built = [] {
    Fixture f;
    // mkdtemp rewrites the XXXXXX in place, which is why the string's writable buffer is passed.
    std::string pattern = (fs::temp_directory_path() / "branchyard-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    f.base = pattern;
    fs::create_directories(f.base + "/home");
    ::setenv("HOME", (f.base + "/home").c_str(), 1);
    f.root = f.base + "/app";
    const auto git = [&](const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
      // The identity is given with -c so commits succeed without any user config. -C makes each
      // command run in dir.
      args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=b", "-c", "user.email=b@b", "-C", dir});
      return run(args, input);
    };
    fs::create_directories(f.root);
    git(f.root, {"init", "-q", "-b", "main"});
    git(f.root, {"commit", "-q", "--allow-empty", "-m", "init"});
    // rev-parse prints the id followed by a newline. The first 40 characters keep only the hex id.
    f.targetTip = git(f.root, {"rev-parse", "HEAD"}).substr(0, 40);
    std::string refs;
    // All 1,950 topic refs are queued for a single update-ref --stdin call instead of one process
    // per branch.
    for (int i = 0; i < kBranches - kWorktrees; ++i) {
      refs += "create refs/heads/topic/" + std::to_string(i) + " " + f.targetTip + "\n";
    }
    git(f.root, {"update-ref", "--stdin"}, refs);
    for (int i = 0; i < kWorktrees - 1; ++i) {
      const std::string at = f.base + "/app.wt" + std::to_string(i);
      git(f.root, {"worktree", "add", "-q", "-b", "wt" + std::to_string(i), at});
      // An empty commit on the new wt branch puts each linked worktree exactly one commit ahead of
      // main.
      git(at, {"commit", "-q", "--allow-empty", "-m", "ahead"});
      f.worktrees.push_back(at);
      f.tips.push_back(git(at, {"rev-parse", "HEAD"}).substr(0, 40));
    }
    return f;
  }();
  return built;
}

void snapshotPanel(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // A new repository object for each iteration keeps the dirty-check cache cold, so every pass
    // runs its status checks.
    WorktreeRepository repository;
    auto snap = repository.snapshot(f.root, kNow, kDirtyCheckBudget);
    // A short count means the snapshot read the repository wrongly. The iteration is stopped
    // rather than timing a cheaper result.
    if (!snap || snap->worktrees.size() != kWorktrees || snap->branches.size() != kBranches) {
      state.SkipWithError("snapshot failed");
      return;
    }
    auto text = plugins::pluginCanonicalJSON(worktreePanelContent(*snap, snap->root, {}, std::nullopt, kNow));
    benchmark::DoNotOptimize(text);
  }
}

void rawGit(benchmark::State& state) {
  const Fixture& f = fixture();
  // Returns true on success, or always when mayFail is set, for commands whose nonzero exit is
  // expected.
  const auto git = [](const std::string& dir, std::vector<std::string> args, bool mayFail = false) {
    ChildOptions options;
    options.argv = {"/usr/bin/git", "-C", dir};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = gitEnvironment();
    // Captures stderr so expected failures print nothing into the table.
    options.errors = OutputTarget::Capture;
    options.outputLimit = kGitOutputLimit;
    options.timeLimitMs = 20'000;
    const auto result = runChild(options);
    benchmark::DoNotOptimize(result);
    return mayFail || (result && result->exitedWith(0));
  };
  for (auto _ : state) {
    // && stops the chain at the first command that fails, and the iteration is then skipped.
    bool ok = git(f.root, {"rev-parse", "--show-toplevel"}) && git(f.root, {"rev-parse", "--git-common-dir"}) &&
              git(f.root, {"worktree", "list", "--porcelain", "-z"}) &&
              git(f.root, {"config", "--local", "--get", kTargetBranchKey}, true) &&
              git(f.root, {"rev-parse", "--verify", "refs/heads/main"}) &&
              git(f.root,
                  {"for-each-ref",
                   "--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)%00%(ahead-behind:" + f.targetTip + ")",
                   "refs/heads"},
                  true) &&
              git(f.root, {"for-each-ref", "--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)", "refs/heads"});
    // One rev-list per linked tip, 49 processes, counting each tip's ahead/behind against main.
    for (const std::string& tip : f.tips) ok = ok && git(f.root, {"rev-list", "--left-right", "--count", f.targetTip + "..." + tip});
    ok = ok && git(f.root, {"for-each-ref", "--merged=" + f.targetTip, "--format=%(refname:short)", "refs/heads"});
    ok = ok && git(f.root, statusArguments());
    // Status runs in the root plus the first three linked worktrees: four status checks in all.
    for (int i = 0; i < 3; ++i) ok = ok && git(f.worktrees[static_cast<std::size_t>(i)], statusArguments());
    if (!ok) {
      state.SkipWithError("git failed");
      return;
    }
  }
}

void chooser(benchmark::State& state) {
  std::set<std::string> branches = {"main"};
  for (int i = 0; i < kBranches - 1; ++i) branches.insert("feature/" + std::to_string(i));
  WorktreeRecord main;
  main.path = "/r";
  main.branch = "main";
  // The snapshot has a single worktree and all 2,000 branches, with no git involved, so only
  // rendering is timed.
  const RepositorySnapshot snap{"/r", "/r/.git", "main", {main}, branches};
  WorktreeViewState expanded;
  // Expands the target picker so the content includes the full chooser list.
  expanded.targetPickerExpanded = true;
  for (auto _ : state) {
    auto text = plugins::pluginCanonicalJSON(worktreePanelContent(snap, "/r", expanded, std::nullopt, kNow));
    benchmark::DoNotOptimize(text);
  }
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregate rows and keeps only the rows for actual runs.
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      // For example, "snapshot/50x2000/iterations:3" becomes "snapshot/50x2000". chooser has no
      // suffix, so find gives npos and the name stays whole.
      name = name.substr(0, name.find("/iterations:"));
      gSummary[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A few whole runs each: one run is dozens of git processes, long enough to time.
  benchmark::RegisterBenchmark("snapshot/50x2000", snapshotPanel)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw_git/50x2000", rawGit)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("chooser/2000", chooser)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  // Exits with status 1 when a flag is not recognized.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // built before any timing
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double snap = gSummary["snapshot/50x2000"];
  const double raw = gSummary["raw_git/50x2000"];
  std::printf("\nsummary (same run, same repository)\n");
  // If the raw benchmark was filtered out, raw reads 0 and the ratio prints as 0.00 instead of
  // dividing by zero.
  std::printf("  snapshot+panel %8.1f ms   raw git commands %8.1f ms   ratio %.2f   (aim: at most 1.25)\n", snap, raw,
              raw > 0 ? snap / raw : 0.0);
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing at exit.
  fs::remove_all(fixture().base, ignored);
  return 0;
}
