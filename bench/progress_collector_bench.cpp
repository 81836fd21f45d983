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

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/progress_workspaces.h"
#include "bench/support/run_times_reporter.h"
#include "plugins/progress/collector.h"

namespace {

using namespace orvex::progress;
using orvex::bench::ProgressWorkspaces;

std::map<std::string, double> gSummary;

ProgressWorkspaces& fixture() {
  static ProgressWorkspaces f;
  return f;
}

void floorRead(benchmark::State& state) { orvex::bench::measurePlainRead(state, fixture()); }
void nodeLaunch(benchmark::State& state) { orvex::bench::measureNodeLaunch(state, fixture()); }

void collectWithoutTool(benchmark::State& state) {
  const ProgressCollector collector = ProgressWorkspaces::collectorWithoutNode();
  std::size_t scopes = 0;
  for (auto _ : state) {
    const CollectionSnapshot snapshot = collector.collect(fixture().records);
    scopes = snapshot.scopes.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["scopes"] = static_cast<double>(scopes);
}

void collectWithNode(benchmark::State& state) {
  const auto node = orvex::bench::nodeOrSkip(state);
  if (!node) return;
  const ProgressCollector collector = fixture().collectorWithNode(*node);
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

void printSummary() {
  const auto v = [](const std::string& k) { return gSummary.contains(k) ? gSummary[k] : 0.0; };
  const auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nsummary (same run, same files)\n");
  std::printf("  collect         %10.1f ms   plain read        %10.1f ms   ratio %.2f\n", v("collect/64x96"),
              v("floor_read/64x96"), ratio(v("collect/64x96"), v("floor_read/64x96")));
  orvex::bench::printBesideBareLaunches("collect + node", v("collect_node/64x96"), v("node_launches_per_refresh"),
                                        v("node_launch"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("collect/64x96", collectWithoutTool)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor_read/64x96", floorRead)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("collect_node/64x96", collectWithNode)->Iterations(2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("node_launch", nodeLaunch)->Iterations(30)->Unit(benchmark::kMillisecond);
  return orvex::bench::runBenchmarksThenSummary(argc, argv, gSummary, printSummary);
}
