// Feeds arbitrary host input, line by line, through the engine as the line
// loop hands it over, with a few pipelines collected for every snapshot, and
// checks that every answer can be written as one protocol line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"
#include "plugins/progress/engine.h"
#include "plugins/progress/line_loop.h"
#include "plugins/progress/panel.h"

namespace {

using namespace orvex;
using namespace orvex::progress;

std::vector<ScopeProgress> fixtureScopes() {
  std::vector<ScopeProgress> scopes(3);
  // The third lives in a folder, and reads a ledger file, whose names are
  // not UTF-8 (as the collector leaves them; it has made the scope's own
  // name displayable): every view of it must still be writable.
  const char* roots[] = {"/w/app", "/w/app", "/w/oth\xff" "er"};
  const char* names[] = {"agent-api", "legacy", "ui.tests"};
  const char* ledgers[] = {"GATES.md", "GATES.md", "sub\xfd/leaf-1.md"};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    ScopeProgress& s = scopes[i];
    s.workspace = "ws";
    s.root = roots[i];
    s.scope = names[i];
    s.gateDirectory = s.root + "/.stelko/" + s.scope;
    s.gates = {static_cast<std::int64_t>(i), 1, static_cast<std::int64_t>(i % 2)};
    s.authoritative = i != 2;
    s.ledgerCount = 1;
    GateItem gate;
    gate.id = "G1";
    gate.title = "first";
    gate.ledger = ledgers[i];
    gate.ledgerPath = s.gateDirectory + "/" + ledgers[i];
    gate.state = i == 1 ? GateState::Stale : GateState::Unmet;
    s.gateItems = {gate};
    s.planLeaves = {PlanLeaf{"1", {}, "READY"}};
  }
  return scopes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<ScopeProgress> scopes = fixtureScopes();
  PluginEngine engine(
      PipelineReaders{[] {},
                      [](const json::Array&) { return CollectionSnapshot{scopes, {}, Date{}}; },
                      [](const Workspace&, const std::set<std::string>&, CoverageBox& box) {
                        box.record(CoverageKind::Ledger, "/w/app", 2, {"GATES-x.md"});
                        return scopes;
                      }},
      [](const OpenRequest&) -> std::expected<void, std::string> { return {}; },
      [](const std::vector<ScopeProgress>& s, const ViewState& v, const std::optional<CurrentWorkspace>& w,
         const CoverageBox& c, Date d) { return renderContent(s, v, w, c, d, d); },
      [] { return Date{}; });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    auto request = plugins::decodeRequestLine(line, kMaximumLineBytes);
    if (!request) continue;
    auto answers = engine.handleMessage(*request);
    if (!answers) continue;
    for (const json::Value& answer : *answers) {
      if (!plugins::pluginCanonicalJSON(answer)) __builtin_trap();  // everything the engine builds is writable
    }
  }
  return 0;
}
