// The progress panel as the host's refresh builds it, against the plain read
// of the same files, measured in the same run.
//
//   refresh/64x96        one host refresh through the engine, line in and
//                        line out: the plugin/panelSnapshot request line,
//                        the engine's workspaces/list request, the host's
//                        answer line with 64 workspace records whose roots
//                        hold 96 scopes, the collection (no strict status
//                        tool), the selection, the render of the panel
//                        content tree with one pipeline's detail open, and
//                        the answer line as written
//   collect/64x96        the collection of the same refresh alone
//   rerender/64x96       the engine's answer after a panel event (a sort
//                        press): the cached collection rendered and
//                        written again, no file read
//   floor_read/64x96     a listing of each root's .stelko folder and the
//                        open, read and close of every file the collection
//                        reads, nothing else: the floor of any reader
//   refresh_node/64x96   the refresh with a stand-in gate-check script run
//                        by the real node for every scope, with the
//                        plug-in's own time limits (one refresh timed):
//                        node launches per refresh
//   node_launch          one status command of the same stand-in: the floor
//                        of one scope's strict status
//   render/5000_gates    one pipeline of 5,000 gates, its detail open on
//                        the "all" list: the render and the answer line,
//                        whose rows the checklist's byte budget bounds
//
// Every refresh counts its node launches. After the table a summary prints
// the ratios: the refresh beside the plain read (and how much of it is the
// collection), and the refresh with node beside its bare launches.
//
//   ./build/default/bench/progress_panel_bench
//   TMPDIR=/dev/shm ./build/default/bench/progress_panel_bench   # files on tmpfs

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/progress_workspaces.h"
#include "bench/support/run_times_reporter.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"
#include "plugins/progress/engine.h"
#include "plugins/progress/line_loop.h"
#include "plugins/progress/panel.h"
#include "plugins/progress/strict_status.h"

namespace {

using namespace orvex::progress;
using orvex::bench::ProgressWorkspaces;
namespace json = orvex::json;

std::map<std::string, double> gSummary;

ProgressWorkspaces& fixture() {
  static ProgressWorkspaces f;
  return f;
}

void floorRead(benchmark::State& state) { orvex::bench::measurePlainRead(state, fixture()); }
void nodeLaunch(benchmark::State& state) { orvex::bench::measureNodeLaunch(state, fixture()); }

// The host's side of the exchange: it writes request lines and answers the
// engine's workspaces/list with the fixture's records, as the host would.
class HostExchange {
 public:
  explicit HostExchange(const ProgressCollector& collector)
      : collector_(collector),
        engine_(readers(), [](const OpenRequest&) { return std::expected<void, std::string>{}; },
                [](const std::vector<ScopeProgress>& scopes, const ViewState& view,
                   const std::optional<CurrentWorkspace>& workspace, const std::vector<CoverageIssue>& coverage,
                   Date collectedAt) { return renderContent(scopes, view, workspace, coverage, collectedAt); },
                [] { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); }) {
    std::string records;
    for (const json::Value& record : fixture().records) {
      records += (records.empty() ? "" : ",") + json::serialize(record, {json::KeyOrder::Sorted});
    }
    workspacesResult_ = R"(,"jsonrpc":"2.0","result":{"workspaces":[)" + records + "]}}";
    // The user has one pipeline open on its whole gate list.
    send(R"({"id":1,"jsonrpc":"2.0","method":"plugin/panelEvent","params":{"panel":"progress","instanceId":"bench","event":"press","id":"inspect.scope.0"}})");
    send(R"({"id":2,"jsonrpc":"2.0","method":"plugin/panelEvent","params":{"panel":"progress","instanceId":"bench","event":"select","id":"gate-list","value":"all"}})");
    refresh();
  }

  // A snapshot request on the host path; returns the answer line's bytes.
  std::size_t refresh() {
    const std::vector<std::string> asked = send(kSnapshotLine);
    const json::Value request = *orvex::plugins::decodeRequestLine(asked.at(0), kMaximumLineBytes);
    const std::string answerLine = "{\"id\":" + json::serialize(*request.find("id")) + workspacesResult_;
    return send(answerLine).at(0).size();
  }

  // A panel event, then the snapshot answered from the cached collection.
  std::size_t rerender() {
    send(R"({"id":3,"jsonrpc":"2.0","method":"plugin/panelEvent","params":{"panel":"progress","instanceId":"bench","event":"press","id":"sort-name"}})");
    return send(kSnapshotLine).at(0).size();
  }

 private:
  static constexpr const char* kSnapshotLine =
      R"({"id":7,"jsonrpc":"2.0","method":"plugin/panelSnapshot","params":{"panel":"progress","instanceId":"bench"}})";

  PipelineReaders readers() const {
    PipelineReaders readers;
    readers.observeCollection = collector_.observeCollection;
    readers.collect = [this](const json::Array& records) { return collector_.collect(records); };
    readers.inventoryLedgers = [this](const Workspace& root, const std::set<std::string>& sessionIDs,
                                      CoverageBox& box) { return collector_.inventoryLedgers(root, sessionIDs, box); };
    return readers;
  }

  // One line in, the lines written back.
  std::vector<std::string> send(std::string_view line) {
    const auto request = orvex::plugins::decodeRequestLine(line, kMaximumLineBytes);
    std::vector<std::string> written;
    const auto answers = engine_.handleMessage(*request);
    for (const json::Value& message : *answers) written.push_back(messageLine(message).value().text);
    return written;
  }

  const ProgressCollector& collector_;
  PluginEngine engine_;
  std::string workspacesResult_;
};

void countRefreshes(benchmark::State& state, const ProgressCollector& collector, const std::string& name) {
  HostExchange host(collector);
  const int before = fixture().nodeRuns();
  std::int64_t refreshes = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = host.refresh();
    ++refreshes;
  }
  const double launches = static_cast<double>(fixture().nodeRuns() - before) / static_cast<double>(refreshes);
  state.counters["node_launches_per_refresh"] = launches;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  gSummary[name + "#launches"] = launches;
}

void refreshWithoutNode(benchmark::State& state) {
  const ProgressCollector collector = ProgressWorkspaces::collectorWithoutNode();
  countRefreshes(state, collector, "refresh/64x96");
}

void refreshWithNode(benchmark::State& state) {
  const auto node = orvex::bench::nodeOrSkip(state);
  if (!node) return;
  const ProgressCollector collector = fixture().collectorWithNode(*node);
  countRefreshes(state, collector, "refresh_node/64x96");
}

void collectOnly(benchmark::State& state) {
  const ProgressCollector collector = ProgressWorkspaces::collectorWithoutNode();
  for (auto _ : state) benchmark::DoNotOptimize(collector.collect(fixture().records));
}

void rerender(benchmark::State& state) {
  const ProgressCollector collector = ProgressWorkspaces::collectorWithoutNode();
  HostExchange host(collector);
  const int before = fixture().nodeRuns();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = host.rerender();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["node_launches"] = static_cast<double>(fixture().nodeRuns() - before);
}

void renderHugeChecklist(benchmark::State& state) {
  ScopeProgress huge;
  huge.workspace = "huge";
  huge.root = "/srv/huge";
  huge.scope = "release";
  huge.gateDirectory = "/srv/huge/.stelko/release";
  huge.ledgerCount = 1;
  huge.gates = {2'500, 2'500, 0};
  for (int j = 1; j <= 5'000; ++j) {
    GateItem gate;
    gate.id = "G" + std::to_string(j);
    gate.title = "Release gate number " + std::to_string(j) + " holds";
    gate.ledger = "GATES.md";
    gate.ledgerPath = huge.gateDirectory + "/GATES.md";
    gate.state = j % 2 == 0 ? GateState::Met : GateState::Unmet;
    huge.gateItems.push_back(std::move(gate));
  }
  const std::vector<ScopeProgress> scopes = {huge};
  ViewState view;
  view.inspect = "scope.0";
  view.gateList = "all";
  const Date now = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const json::Value tree = renderContent(scopes, view, std::nullopt, {}, now, now);
    bytes = messageLine(orvex::plugins::pluginJSONRPCResponse(json::Value::integer(7),
                                                              json::Value::object({{"content", tree}})))
                .value()
                .text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void printSummary() {
  const auto v = [](const std::string& k) { return gSummary.contains(k) ? gSummary[k] : 0.0; };
  const auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double refresh = v("refresh/64x96");
  const double collect = v("collect/64x96");
  std::printf("\nsummary (same run, same files)\n");
  std::printf("  refresh         %10.1f ms   plain read        %10.1f ms   ratio %.2f\n", refresh,
              v("floor_read/64x96"), ratio(refresh, v("floor_read/64x96")));
  std::printf("  collection alone %9.1f ms   re-render alone   %10.1f ms   (render share about %.0f%%)\n", collect,
              v("rerender/64x96"), 100.0 * ratio(v("rerender/64x96"), refresh));
  std::printf("  node launches per refresh: %.0f without node, %.0f with node\n", v("refresh/64x96#launches"),
              v("refresh_node/64x96#launches"));
  orvex::bench::printBesideBareLaunches("refresh + node", v("refresh_node/64x96"), v("refresh_node/64x96#launches"),
                                        v("node_launch"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("refresh/64x96", refreshWithoutNode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("collect/64x96", collectOnly)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("rerender/64x96", rerender)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor_read/64x96", floorRead)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("refresh_node/64x96", refreshWithNode)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("node_launch", nodeLaunch)->Iterations(30)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("render/5000_gates", renderHugeChecklist)->Unit(benchmark::kMillisecond);
  return orvex::bench::runBenchmarksThenSummary(argc, argv, gSummary, printSummary);
}
