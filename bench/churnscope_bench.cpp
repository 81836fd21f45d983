// churnscope against its floor, on one repository of 20,000 commits written
// by bench/churn_history.sh, measured in the same run:
//
//   evaluate/miss        a fresh evaluator: the directory check, the five
//                        identity queries, the history query of the last 80
//                        commits, the parse, inference and the panel's JSON
//   git_log_numstat      /usr/bin/git log --numstat -z of the same 80
//                        commits, read whole: the floor of any reader of
//                        that history
//   evaluate/hit         one warm evaluator: the same evaluation served from
//                        its history cache; the history query must not run
//                        (the run fails if it does)
//   identity_queries     the five identity queries alone, through the
//                        executor: what a cache hit cannot avoid
//
// The summary prints miss over the floor and hit over the identity queries.
//
//   cmake --build --preset default --target churnscope_bench
//   ./build/default/bench/churnscope_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/posix/child_process.h"
#include "plugins/churn/evaluator.h"
#include "plugins/churn/panel.h"
#include "plugins/kit/envelope.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace orvex;
using namespace orvex::churn;

constexpr int kCommits = 20'000;
std::map<std::string, double> gMedians;

// The executor in production, counting the history queries that pass.
class CountingExecutor : public GitCommandExecuting {
 public:
  std::expected<GitCommandOutput, ChurnscopeError> run(const std::string& workspace, const GitMetadataQuery& query,
                                                       const Token& token) override {
    if (query.kind == GitMetadataQuery::Kind::History) ++historyRuns;
    return real_.run(workspace, query, token);
  }
  int historyRuns = 0;

 private:
  BoundedGitExecutor real_;
};

const std::string& repository() {
  static orvex::e2e::ScratchDir scratch("churnscope-bench");
  static const std::string dir = [] {
    const std::string repo = scratch.path("repo");
    const std::string script = std::string(ORVEX_SOURCE_DIR) + "/bench/churn_history.sh";
    if (std::system((script + " " + repo + " " + std::to_string(kCommits)).c_str()) != 0) std::abort();
    return repo;
  }();
  return dir;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void renderOrFail(benchmark::State& state, const std::expected<ChurnscopeSnapshot, WorkspaceFailure>& snapshot) {
  if (!snapshot || snapshot->unavailableReason) {
    state.SkipWithError("evaluation unavailable");
    return;
  }
  auto json = plugins::pluginCanonicalJSON(frictionPanelContent(*snapshot));
  benchmark::DoNotOptimize(json);
}

void evaluateMiss(benchmark::State& state) {
  const std::string& repo = repository();
  for (auto _ : state) {
    ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<BoundedGitExecutor>())};
    renderOrFail(state, evaluator.evaluate(repo, now()));
  }
}

void gitLogNumstat(benchmark::State& state) {
  const std::string& repo = repository();
  ChildOptions options;
  options.argv = {"/usr/bin/git", "-C", repo, "log", "--format=%H", "--numstat", "-z", "--max-count=80", "HEAD"};
  options.environment = BoundedGitExecutor::environment();
  options.outputLimit = kHistoryOutputLimit;
  for (auto _ : state) {
    auto result = runChild(options);
    if (!result || !result->exitedWith(0)) state.SkipWithError("git log failed");
    benchmark::DoNotOptimize(result);
  }
}

void evaluateHit(benchmark::State& state) {
  const std::string& repo = repository();
  auto executor = std::make_shared<CountingExecutor>();
  ChurnscopeEvaluator evaluator{FrictionGitCollector(executor)};
  renderOrFail(state, evaluator.evaluate(repo, now()));
  for (auto _ : state) {
    auto snapshot = evaluator.evaluate(repo, now());
    if (!snapshot || !snapshot->cacheHit) state.SkipWithError("no cache hit");
    renderOrFail(state, snapshot);
  }
  if (executor->historyRuns != 1) state.SkipWithError("the history query ran on a cache hit");
}

void identityQueries(benchmark::State& state) {
  const std::string& repo = repository();
  const FrictionGitCollector collector(std::make_shared<BoundedGitExecutor>());
  for (auto _ : state) {
    auto identity = collector.readIdentity(repo, nullptr);
    if (!identity) state.SkipWithError("identity failed");
    benchmark::DoNotOptimize(identity);
  }
}

BENCHMARK(evaluateMiss)->Name("evaluate/miss")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(gitLogNumstat)->Name("git_log_numstat")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(evaluateHit)->Name("evaluate/hit")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(identityQueries)->Name("identity_queries")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") gMedians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b) {
    return gMedians.count(a) && gMedians.count(b) && gMedians[b] > 0 ? gMedians[a] / gMedians[b] : 0.0;
  };
  std::printf("summary: miss/git-log %.2f, hit/identity-queries %.2f\n", ratio("evaluate/miss", "git_log_numstat"),
              ratio("evaluate/hit", "identity_queries"));
  return 0;
}
