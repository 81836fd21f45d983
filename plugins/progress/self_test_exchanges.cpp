// The self-test's middle group: which pipelines a named current workspace
// selects, the sample engine's panel actions and the host rescan, inline
// row and gate inspection, the answers to control events, and automatic
// gate evidence from its digest to its rendering.
#include <string>
#include <utility>
#include <vector>

#include "plugins/kit/envelope.h"
#include "plugins/kit/random_uuid.h"
#include "plugins/progress/gate_evidence.h"
#include "plugins/progress/panel.h"
#include "plugins/progress/pipeline_readers.h"
#include "plugins/progress/self_test_run.h"
#include "plugins/progress/strict_status.h"

namespace orvex::progress::self_test {

namespace {

namespace fs = std::filesystem;
using json::Value;
using Kind = json::Value::Kind;
using Outputs = std::vector<json::Value>;

constexpr const char* kSecondLedgerText =
    "# Gates: second\n\n- [ ] G1: inspectable gate\n  CHECK: ./scripts/check.sh\n  EXPECT: checks pass\n"
    "  EVIDENCE: pending";
constexpr const char* kSecondSubtitle = "Pipeline ID second \u00b7 ";

Value workspaceParam(json::Object members) { return Value::object(std::move(members)); }

Value sessionList(std::initializer_list<const char*> sessions) {
  json::Array list;
  for (const char* session : sessions) list.push_back(Value::string(session));
  return Value::array(std::move(list));
}

// The content tree of the first output, or nothing.
const Value* firstContent(const Outputs& outputs) {
  // Null when there are no outputs, when the first output has no object "result", or when that
  // result has no "content"; only the first output is ever looked at.
  if (outputs.empty()) return nullptr;
  const Value* result = plugins::memberOfKind(outputs.front(), "result", Kind::Object);
  return result != nullptr ? result->find("content") : nullptr;
}

// The "children" of a node when they are all objects; an empty list
// otherwise.
json::Array childObjects(const Value* node) {
  const Value* children = node != nullptr ? plugins::memberOfKind(*node, "children", Kind::Array) : nullptr;
  if (children == nullptr) return {};
  for (const Value& child : children->asArray()) {
    // One non-object child empties the whole list instead of being skipped, so callers never walk
    // a partial set of rows.
    if (child.kind() != Kind::Object) return {};
  }
  return children->asArray();
}

// A section is recognised only by a string title beginning "Pipelines in "; a missing or
// non-string title does not match.
bool titledAsPipelines(const Value& node) {
  const Value* title = plugins::memberOfKind(node, "title", Kind::String);
  return title != nullptr && title->asString().starts_with("Pipelines in ");
}

// True when any node has a string subtitle starting with kSecondSubtitle; an empty list gives
// false.
bool hasSecondPipelineSubtitle(const json::Array& nodes) {
  for (const Value& node : nodes) {
    const Value* subtitle = plugins::memberOfKind(node, "subtitle", Kind::String);
    if (subtitle != nullptr && subtitle->asString().starts_with(kSecondSubtitle)) return true;
  }
  return false;
}

// The rows of the first pipelines section among the content's children.
json::Array pipelineSectionChildren(const Outputs& outputs) {
  // Only the first section titled as pipelines is used: if its children include a non-object, the
  // result is empty and later sections are not tried.
  for (const Value& node : childObjects(firstContent(outputs))) {
    if (titledAsPipelines(node)) return childObjects(&node);
  }
  return {};
}

// Each line is parsed against the same definition ("true", "success", no third part) whose digest
// automaticEvidence computes; the first line judged AutomaticCurrent gives false, and an empty
// list gives true.
bool noneIsCurrentAutomaticEvidence(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (parseAutomaticEvidence("true", "success", std::nullopt, line) == EvidenceWord::AutomaticCurrent) return false;
  }
  return true;
}

// Builds a throwaway workspace with four ledgers under .stelko (matching with a session file
// holding the fixture session, unbound with none, foreign with another session) plus one at the
// root, then asks a fresh engine which of them a named current workspace selects.
Step currentWorkspaceSelection(Run& run) {
  const fs::path workspace = run.root / "current-workspace";
  const std::string ledger = sampleLedgerText(run);
  for (const auto& [file, text] : std::vector<std::pair<const char*, std::string>>{
           {".stelko/matching/GATES.md", ledger},
           {".stelko/matching/session", kFixtureSessionText},
           {".stelko/unbound/GATES.md", ledger},
           {".stelko/foreign/GATES.md", ledger},
           {".stelko/foreign/session", "foreign-session\n"},
           {"GATES-current.md", ledger}}) {
    // Files are written in list order, and the first write that fails ends the step with its
    // error.
    if (auto r = writeFixture(workspace / file, text); !r) return r;
  }
  // A separate engine over the run's fixture collector with the opener that opens nothing, so the
  // sample engine's state is not touched by this step.
  const std::unique_ptr<PluginEngine> selection = fixtureEngine(run.fixtureCollector);
  PluginEngine& engine = *selection;

  // The session ids include "fixture-session", the text of matching/session, so matching must be
  // selected; foreign's session is not listed and must be left out, while unbound and
  // workspace-ledgers appear as well.
  auto bound = engine.handleMessage(panelRequest(
      201, "plugin/panelSnapshot",
      {{"workspace", workspaceParam({{"id", Value::string(plugins::randomUuidV4())},
                                     {"name", Value::string("Workspace 137")},
                                     {"directory", Value::string(workspace.string())},
                                     {"sessionIds", sessionList({"stale-live-session", "fixture-session"})}})}}));
  if (!bound) return std::unexpected(bound.error());
  const std::string boundText = contentText(*bound);
  // A first output carrying "method" would be a request of the engine's own, not the snapshot
  // answer this check needs.
  if (auto r = check(!bound->empty() && !firstHasMember(*bound, "method") &&
                         containsAll(boundText, {"Current workspace: Workspace 137", R"("id":"scope")",
                                                 R"("value":"current")", "Pipeline ID matching",
                                                 "Pipeline ID unbound", "Pipeline ID workspace-ledgers"}) &&
                         lacksAll(boundText, {"Pipeline ID foreign"}),
                     "current workspace bound and unbound pipeline selection");
      !r) {
    return r;
  }

  // Same directory, a new random id and a session none of the files hold: matching must drop out,
  // the unbound ledgers must still be shown, and the empty-workspace message must not appear.
  auto other = engine.handleMessage(panelRequest(
      202, "plugin/panelSnapshot",
      {{"workspace", workspaceParam({{"id", Value::string(plugins::randomUuidV4())},
                                     {"name", Value::string("Workspace 138")},
                                     {"directory", Value::string(workspace.string())},
                                     {"sessionIds", sessionList({"another-session"})}})}}));
  if (!other) return std::unexpected(other.error());
  const std::string otherText = contentText(*other);
  return check(containsAll(otherText, {"Pipeline ID unbound", "Pipeline ID workspace-ledgers"}) &&
                   lacksAll(otherText, {"Pipeline ID matching", "Pipeline ID foreign",
                                        "No pipelines in the current workspace"}),
               "unbound workspace ledgers were not used as directory fallback");
}

// Comma-joined paths for the failure text; an empty list gives an empty string.
std::string openedPaths(const std::vector<fs::path>& opened) {
  std::string text;
  for (const fs::path& path : opened) text += (text.empty() ? "" : ", ") + path.string();
  return text;
}

// The sample engine after the cached sort cycles: open and reveal actions,
// a host rescan that finds the second pipeline, and inline inspection.
Step sampleEngineActions(Run& run) {
  // run.sampleEngine must already be set by an earlier group; openedDirectories holds what it was
  // asked to open, in order.
  PluginEngine& engine = *run.sampleEngine;
  const std::vector<fs::path>& opened = *run.openedDirectories;

  auto revealed = engine.handleMessage(press(21, "reveal-gates.scope.0"));
  if (!revealed) return std::unexpected(revealed.error());
  // Starts true only when exactly one path was opened, and the loop then requires that path to
  // resolve to the sample gate directory.
  bool sameGates = opened.size() == 1;
  for (const fs::path& path : opened) sameGates = sameGates && resolved(path) == resolved(run.sampleGates);
  if (auto r = check(revealed->size() == 1 && sameGates, "gate directory action opened " + openedPaths(opened)); !r) {
    return r;
  }

  // A snapshot taken before the second ledger exists; its outputs are discarded and only an error
  // stops the step.
  if (auto cached = engine.handleMessage(panelRequest(211, "plugin/panelSnapshot")); !cached) {
    return std::unexpected(cached.error());
  }
  const fs::path secondLedger = run.root / ".stelko/second/gates/GATES.md";
  if (auto r = writeFixture(secondLedger, kSecondLedgerText); !r) return r;
  // The first output must carry an "id", which is treated as the engine's rescan request; its id
  // is echoed back in hostAnswer with one "Fixture" workspace at the root, so the rescan can find
  // the second ledger.
  auto rescan = engine.handleMessage(panelRequest(22, "plugin/panelSnapshot"));
  if (!rescan) return std::unexpected(rescan.error());
  if (auto r = check(firstHasMember(*rescan, "id"), "periodic global rescan request"); !r) return r;
  // find("id") is dereferenced only after the check above proved the member exists.
  if (auto answered = engine.handleMessage(hostAnswer(*rescan->front().find("id"), {workspaceRecord("Fixture", {}, run.root)}));
      !answered) {
    return std::unexpected(answered.error());
  }

  // Row index 1 is expected to be the second pipeline. hasSecondPipelineSubtitle requires its
  // subtitle to sit among the rows of the pipelines section, not merely somewhere in the text, and
  // row 0's action must still be offered.
  if (auto e = engine.handleMessage(press(23, "inspect.scope.1")); !e) return std::unexpected(e.error());
  auto expanded = engine.handleMessage(panelRequest(24, "plugin/panelSnapshot"));
  if (!expanded) return std::unexpected(expanded.error());
  const std::string expandedText = contentText(*expanded);
  if (auto r = check(!expanded->empty() && !firstHasMember(*expanded, "method") &&
                         containsAll(expandedText, {R"("actionID":"inspect.scope.1")", R"("isExpanded":true)",
                                                    R"("actionID":"inspect.scope.0")",
                                                    "\"subtitle\":\"Pipeline ID second \u00b7 ", "inspectable gate"}) &&
                         hasSecondPipelineSubtitle(pipelineSectionChildren(*expanded)),
                     "inline pipeline row selection detail");
      !r) {
    return r;
  }

  // A second press of the same action collapses the row. Both row actions stay, but no expanded
  // flag or second-pipeline subtitle may remain.
  if (auto e = engine.handleMessage(press(25, "inspect.scope.1")); !e) return std::unexpected(e.error());
  auto collapsed = engine.handleMessage(panelRequest(26, "plugin/panelSnapshot"));
  if (!collapsed) return std::unexpected(collapsed.error());
  const std::string collapsedText = contentText(*collapsed);
  if (auto r = check(containsAll(collapsedText, {R"("actionID":"inspect.scope.0")", R"("actionID":"inspect.scope.1")"}) &&
                         lacksAll(collapsedText, {R"("isExpanded":true)", "\"subtitle\":\"Pipeline ID second \u00b7 "}),
                     "inline pipeline row collapse");
      !r) {
    return r;
  }

  // Re-expands row 1, takes a snapshot and opens gate 0 of that row; the outputs of all three are
  // discarded and only errors stop the step.
  for (const Value& message : {press(27, "inspect.scope.1"), panelRequest(28, "plugin/panelSnapshot"),
                               press(29, "inspect-gate.gate.scope.1.0")}) {
    if (auto e = engine.handleMessage(message); !e) return std::unexpected(e.error());
  }
  auto gate = engine.handleMessage(panelRequest(30, "plugin/panelSnapshot"));
  if (!gate) return std::unexpected(gate.error());
  // The gate detail must show its CHECK label and command, its EXPECT text and a pending state,
  // and offer a reveal-ledger action for that same gate.
  if (auto r = check(containsAll(contentText(*gate), {R"("isExpanded":true)", "CHECK", "./scripts/check.sh",
                                                      "checks pass", "Pending", R"("id":"reveal-ledger.scope.1.0")"}),
                     "inline gate detail");
      !r) {
    return r;
  }

  auto ledger = engine.handleMessage(press(31, "reveal-ledger.scope.1.0"));
  if (!ledger) return std::unexpected(ledger.error());
  // opened.back() is compared because the gate-directory reveal earlier already left one entry;
  // the newest one must resolve to the second ledger file.
  if (auto r = check(ledger->size() == 1 && !opened.empty() && resolved(opened.back()) == resolved(secondLedger),
                     "ledger reveal action");
      !r) {
    return r;
  }

  // Pressing the gate action again closes its detail; only the disappearance of the reveal-ledger
  // action is checked.
  if (auto e = engine.handleMessage(press(311, "inspect-gate.gate.scope.1.0")); !e) return std::unexpected(e.error());
  auto gateClosed = engine.handleMessage(panelRequest(312, "plugin/panelSnapshot"));
  if (!gateClosed) return std::unexpected(gateClosed.error());
  return check(lacksAll(contentText(*gateClosed), {R"("id":"reveal-ledger.scope.1.0")"}), "inline gate detail collapse");
}

// Control events answered at once, then snapshots kept to the current
// workspace, which is named first with an id and then without one.
Step currentWorkspaceExchanges(Run& run) {
  PluginEngine& engine = *run.sampleEngine;
  auto filter = engine.handleMessage(panelRequest(3, "plugin/panelEvent",
                                         {{"id", Value::string("filter")}, {"value", Value::string("remaining")}}));
  if (!filter) return std::unexpected(filter.error());
  // A control event must be answered with exactly one output whose result has "handled" set to
  // boolean true.
  if (auto r = check(filter->size() == 1 && resultFlag(*filter, "handled"), "panel event exchange"); !r) return r;

  auto scope = engine.handleMessage(panelRequest(
      32, "plugin/panelEvent",
      {{"id", Value::string("scope")}, {"event", Value::string("change")}, {"value", Value::string("current")}}));
  if (!scope) return std::unexpected(scope.error());
  if (auto r = check(scope->size() == 1 && resultFlag(*scope, "handled"), "current workspace event exchange"); !r) {
    return r;
  }

  const std::string gates = run.sampleGates.string();
  // The workspace is named with a random id and the fixture root but no session ids. The content
  // must be a non-empty object, because jsonText gives "{}" for anything missing, and must keep
  // the "current" scope and show the sample gate directory.
  auto named = engine.handleMessage(panelRequest(
      4, "plugin/panelSnapshot",
      {{"workspace", workspaceParam({{"id", Value::string(plugins::randomUuidV4())},
                                     {"name", Value::string("Fixture")},
                                     {"directory", Value::string(run.root.string())}})}}));
  if (!named) return std::unexpected(named.error());
  const Value* content = firstContent(*named);
  if (auto r = check(content != nullptr && jsonText(*content) != "{}" &&
                         containsAll(contentText(*named), {R"("value":"current")", gates}),
                     "current-workspace filtered panel response exchange");
      !r) {
    return r;
  }

  // The same workspace without an id: the sample gates must still be shown, and the worktree
  // folder under the root must not appear in the current scope.
  auto unnamed = engine.handleMessage(panelRequest(
      5, "plugin/panelSnapshot",
      {{"workspace", workspaceParam({{"name", Value::string("Fixture")},
                                     {"directory", Value::string(run.root.string())}})}}));
  if (!unnamed) return std::unexpected(unnamed.error());
  const std::string unnamedText = contentText(*unnamed);
  return check(!unnamed->empty() && !firstHasMember(*unnamed, "method") && containsAll(unnamedText, {gates}) &&
                   lacksAll(unnamedText, {kWorktreeFolderName}),
               "current scope exact refresh");
}

// One gate and one ledger. The strict totals put that gate in the first slot when authoritative
// and the second otherwise, the same two totals handed to reconcileGateItemsWithStrictTotals
// below.
ScopeProgress evidencePipeline(const Run& run, std::string scope, GateItem item, bool authoritative) {
  ScopeProgress pipeline = inMemoryPipeline(run, std::move(scope));
  pipeline.gates = authoritative ? GateTotals{1, 0, 0} : GateTotals{0, 1, 0};
  pipeline.gateItems = {std::move(item)};
  pipeline.ledgerCount = 1;
  pipeline.authoritative = authoritative;
  return pipeline;
}

// Renders the given pipeline alone, so "scope.0" is that pipeline expanded, with `gateList` chosen
// as the gate filter.
std::string renderInspected(const ScopeProgress& pipeline, const char* gateList) {
  ViewState view;
  view.inspect = "scope.0";
  view.gateList = gateList;
  return jsonText(renderContent({pipeline}, view, std::nullopt, {}, systemNow()));
}

Step automaticEvidence(const Run& run) {
  // The digest of the definition ("true", "success", none) is built into the evidence lines below;
  // without it, no line could be current.
  const std::optional<std::string> digest = gateDefinitionDigest("true", "success", std::nullopt);
  if (auto r = check(digest.has_value(), "gate definition digest"); !r) return r;
  const std::string& d = *digest;
  const std::string outputDigest(64, 'a');
  // A current line joins the real definition digest with a 64-character output digest, exit 0, a
  // matched EXPECT, a byte count and a shell; the parser must call it AutomaticCurrent.
  const std::string current = "automatic-evidence=v1; definition-sha256=" + d +
                              "; exit=0; EXPECT=matched; output-sha256=" + outputDigest +
                              "; output-bytes=7; shell=/bin/bash";
  if (auto r = check(parseAutomaticEvidence("true", "success", std::nullopt, current) == EvidenceWord::AutomaticCurrent,
                     "current automatic evidence");
      !r) {
    return r;
  }
  // One case per word of the check text, in order: empty, a line without a version, version 2, a
  // 64-character definition digest that is not the real one, and a trailing field that does not
  // parse.
  const std::vector<std::string> notCurrent{
      "",
      "exit=0; shell=/bin/bash",
      "automatic-evidence=v2; definition-sha256=" + d + ";",
      "automatic-evidence=v1; definition-sha256=" + std::string(64, 'b') + "; exit=0; EXPECT=matched; output-sha256=" +
          outputDigest + "; output-bytes=7; shell=/bin/bash",
      "automatic-evidence=v1; definition-sha256=" + d + "; broken"};
  if (auto r = check(noneIsCurrentAutomaticEvidence(notCurrent), "missing legacy future mismatched malformed evidence");
      !r) {
    return r;
  }

  const std::string ledgerPath = run.sampleLedger.string();
  // Both items share one definition; they differ in state (Checked or Met) and in the last field,
  // which is set only on the checked fallback.
  const GateItem checkedItem{"G1",    "Checked fallback", "GATES.md", ledgerPath, GateState::Checked, "true", "success",
                             "Definition-bound automatic evidence", std::nullopt, "Strict status required"};
  const GateItem metItem{"G1",    "Strictly verified", "GATES.md", ledgerPath, GateState::Met, "true", "success",
                         "Definition-bound automatic evidence", std::nullopt, std::nullopt};
  // A non-authoritative pipeline whose only gate is Checked must render as a fallback ledger mark
  // and never as Verified, a seal icon or Done.
  const std::string fallback = renderInspected(evidencePipeline(run, "fallback", checkedItem, false), "remaining");
  if (auto r = check(containsAll(fallback, {"Checked mark", "Fallback ledger marks \u2014 never verified"}) &&
                         lacksAll(fallback, {R"("value":"Verified")", R"("systemImageName":"checkmark.seal")",
                                             R"("value":"Done")"}),
                     "fallback-only completion honesty");
      !r) {
    return r;
  }

  // With the same item and count, strict totals in the second slot keep it Checked and add a
  // diagnostic, while totals in the first slot raise it to Met with no diagnostic.
  const ReconciledGates doubtful = reconcileGateItemsWithStrictTotals({checkedItem}, GateTotals{0, 1, 0}, 1);
  const ReconciledGates certain = reconcileGateItemsWithStrictTotals({checkedItem}, GateTotals{1, 0, 0}, 1);
  if (auto r = check(!doubtful.items.empty() && doubtful.items.front().state == GateState::Checked &&
                         doubtful.diagnostic.has_value() && !certain.items.empty() &&
                         certain.items.front().state == GateState::Met && !certain.diagnostic.has_value(),
                     "strict aggregate individual-gate reconciliation");
      !r) {
    return r;
  }

  // An authoritative pipeline with a Met gate, shown under the "completed" filter, must render as
  // Verified with the seal icon.
  const std::string strict = renderInspected(evidencePipeline(run, "strict", metItem, true), "completed");
  return check(containsAll(strict, {R"("value":"Verified")", R"("systemImageName":"checkmark.seal")"}),
               "strict verified rendering");
}

}  // namespace

// Runs in a fixed order and stops at the first failure. sampleEngineActions and
// currentWorkspaceExchanges share the sample engine, so row and gate toggles from the first are
// still in place for the second; automaticEvidence needs no engine.
Step runExchangeScenarios(Run& run) {
  if (auto r = currentWorkspaceSelection(run); !r) return r;
  if (auto r = sampleEngineActions(run); !r) return r;
  if (auto r = currentWorkspaceExchanges(run); !r) return r;
  return automaticEvidence(run);
}

}  // namespace orvex::progress::self_test
