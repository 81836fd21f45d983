// The self-test's last group: the attention list over in-memory pipelines
// (priority order, the cap of seven, determinism, the coverage-only case,
// one conflict per pipeline without guessing an owner), every kind of
// coverage omission in the panel, dispatch records and a bounded status log
// read from a pipeline on disk, and control-only events that must neither
// ask the host again nor collect again.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plugins/progress/attention.h"
#include "plugins/progress/panel.h"
#include "plugins/progress/pipeline_readers.h"
#include "plugins/progress/self_test_run.h"
#include "plugins/progress/sources_probe.h"

namespace orvex::progress::self_test {

namespace {

namespace fs = std::filesystem;
using json::Value;
using Outputs = std::vector<json::Value>;

// Two fixed instants 100,000,000 seconds apart: the in-memory pipelines carry events dated T0,
// while the first derivation below is evaluated at T1.
const Date kT0{std::chrono::seconds(1'700'000'000)};
const Date kT1{std::chrono::seconds(1'800'000'000)};
// The status log written to disk has 386 lines, and the check expects an Entry omission of exactly
// 2 from it, so the reader is expected to keep the newest 384 lines, ending at T0 plus 385
// seconds.
constexpr std::int64_t kStatusLogLines = 386;

// A ledger with one manual gate G1 and a plan whose only leaf, 1.1, is IN-FLIGHT; the dispatch
// records below are checked against these two files.
constexpr const char* kDispatchLedgerText = "# Gates\n- [ ] G1: manual\n  EVIDENCE: pending";
constexpr const char* kDispatchPlanText =
    "| Leaf | Owns | Needs | Tier | Planned wave | State |\n|---|---|---|---|---|---|\n"
    "| 1.1 | a | foundation/1.1 | judgment | 1 | IN-FLIGHT |";
// Wave ready-1 lists leaf-1.1 but nothing started or returned before it was abandoned; the
// scenario expects an Abandonment item whose subject is "dispatch:ready-1".
constexpr const char* kAbandonedRecord =
    R"({"schema":1,"waves":{"ready-1":{"leaves":["leaf-1.1"],"state":"abandoned","openedAt":"2026-09-16T12:00:00Z",)"
    R"("started":{},"returned":{},"reason":"worker unavailable","abandonedAt":"2026-09-16T12:01:00Z"}}})";
// Here leaf-1.1 has returned and the wave is complete while the plan still says 1.1 is IN-FLIGHT,
// so a Conflict is expected. That requires the "leaf-" prefixed name to be matched to plan leaf
// "1.1", with no diagnostic raised.
constexpr const char* kCompleteRecord =
    R"({"schema":1,"waves":{"ready-1":{"leaves":["leaf-1.1"],"state":"complete","openedAt":"2026-09-16T12:00:00Z",)"
    R"("started":{"leaf-1.1":{"handle":"agent-1","at":"2026-09-16T12:01:00Z"}},)"
    R"("returned":{"leaf-1.1":{"at":"2026-09-16T12:02:00Z"}},)"
    R"("sealedAt":"2026-09-16T12:01:30Z","completedAt":"2026-09-16T12:04:00Z"}}})";
// Not JSON at all; the pipeline must still be listed, carrying a "malformed JSON" diagnostic.
constexpr const char* kBrokenRecord = "{broken";

// One ingredient per attention cause. Both plan leaves use id 1.1 and differ only in state, so
// each can be paired with a dispatch snapshot naming leaf 1.1.
struct AttentionFixtures {
  GateItem manual;
  GateItem abandoned;
  GateItem stale;
  PlanLeaf inFlight{"1.1", {}, "IN-FLIGHT"};
  PlanLeaf ready{"1.1", {}, "READY"};
  DispatchSnapshot returned;
  DispatchSnapshot sealed;
};

// Every gate is G1 and points at the run's sample ledger. Only the stale gate carries
// automatic-check values and the "Definition mismatch" text. Both dispatch snapshots record one
// event at T0 for leaf 1.1 in wave ready-1: one marks it complete, the other marks it sealed with
// a blocking wave.
AttentionFixtures attentionFixtures(const Run& run) {
  const std::string ledger = run.sampleLedger.string();
  AttentionFixtures f;
  f.manual = {"G1", "Manual", "GATES.md", ledger, GateState::Manual, std::nullopt, std::nullopt, "Pending",
              std::nullopt, std::nullopt};
  f.abandoned = {"G1", "Abandoned", "GATES.md", ledger, GateState::Abandoned, std::nullopt, std::nullopt, "Pending",
                 std::nullopt, std::nullopt};
  f.stale = {"G1", "Stale", "GATES.md", ledger, GateState::Stale, "true", "success", "Stale automatic evidence",
             std::nullopt, "Definition mismatch"};
  f.returned.present = true;
  f.returned.statesByLeaf["1.1"] = DispatchLeafState{"ready-1", "complete", true, true};
  f.returned.eventDates = {kT0};
  f.sealed.present = true;
  f.sealed.statesByLeaf["1.1"] = DispatchLeafState{"ready-1", "sealed", true, false};
  f.sealed.blockingWaves = {"ready-1 sealed"};
  f.sealed.eventDates = {kT0};
  return f;
}

// Starts from the run's in-memory pipeline and overrides only what a scenario sets. Every result
// is authoritative, and ledgerCount is set to 1 only when a gate is given.
ScopeProgress makeAttentionFixturePipeline(const Run& run, std::string scope, const std::optional<GateItem>& gate,
                                           const std::optional<PlanLeaf>& leaf, const DispatchSnapshot& dispatch,
                                           std::vector<std::string> diagnostics, std::vector<Date> dates) {
  ScopeProgress pipeline = inMemoryPipeline(run, scope);
  pipeline.root = (run.root / scope).string();
  if (gate) {
    // An abandoned gate is counted in the third total, and a gate in any other state is counted in
    // the second.
    pipeline.gates = gate->state == GateState::Abandoned ? GateTotals{0, 0, 1} : GateTotals{0, 1, 0};
    pipeline.gateItems = {*gate};
    pipeline.ledgerCount = 1;
  }
  pipeline.authoritative = true;
  if (leaf) pipeline.planLeaves = {*leaf};
  pipeline.dispatch = dispatch;
  pipeline.diagnostics = std::move(diagnostics);
  pipeline.semanticEventDates = std::move(dates);
  return pipeline;
}

// One issue per coverage kind, each with one omitted entry and names built from the kind's label.
// For a label L this gives source "L-source" and name "L-name", which is what
// rendersEveryCoverageKind looks for.
std::vector<CoverageIssue> makeCoverageIssueFixtures() {
  std::vector<CoverageIssue> issues;
  for (CoverageKind kind : kAllCoverageKinds) {
    const std::string label(coverageKindLabel(kind));
    issues.push_back(CoverageIssue{kind, label + "-source", 1, {label + "-name"}});
  }
  return issues;
}

// For each kind, both the count line "1 L omitted" and the omitted name "L-name" must appear in
// the rendered text.
bool rendersEveryCoverageKind(std::string_view text) {
  for (CoverageKind kind : kAllCoverageKinds) {
    const std::string label(coverageKindLabel(kind));
    if (!containsAll(text, {"1 " + label + " omitted", label + "-name"})) return false;
  }
  return true;
}

std::vector<AttentionItem> itemsOfKind(const std::vector<AttentionItem>& items, AttentionKind kind) {
  std::vector<AttentionItem> kept;
  std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
               [kind](const AttentionItem& item) { return item.kind == kind; });
  return kept;
}

// Case-insensitive: each text is taken by value and lowered in place, so "Owner" counts too.
bool mentionsOwner(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("owner") != std::string::npos;
  });
}

Step attentionDerivation(const Run& run) {
  const AttentionFixtures f = attentionFixtures(run);
  const DispatchSnapshot& none = DispatchSnapshot::empty();
  // Seven pipelines, each carrying exactly one cause and listed in the priority order the check
  // expects: a diagnostic, each of the three gate states, the returned-but-in-flight leaf, an idle
  // ready leaf, and an in-flight leaf in a sealed wave.
  const std::vector<ScopeProgress> pipelines{
      makeAttentionFixturePipeline(run, "invalid", std::nullopt, std::nullopt, none, {"malformed ledger"}, {}),
      makeAttentionFixturePipeline(run, "manual", f.manual, std::nullopt, none, {}, {}),
      makeAttentionFixturePipeline(run, "abandon", f.abandoned, std::nullopt, none, {}, {}),
      makeAttentionFixturePipeline(run, "stale", f.stale, std::nullopt, none, {}, {}),
      makeAttentionFixturePipeline(run, "conflict", std::nullopt, f.inFlight, f.returned, {}, {kT0}),
      makeAttentionFixturePipeline(run, "ready", std::nullopt, f.ready, none, {}, {kT0}),
      makeAttentionFixturePipeline(run, "stall", std::nullopt, f.inFlight, f.sealed, {}, {kT0})};
  // A coverage issue of 36 omitted workspaces. With seven causal pipelines, the expected kinds
  // include no IncompleteCoverage, so this issue must be dropped by the cap of seven.
  const std::vector<CoverageIssue> budget{
      CoverageIssue{CoverageKind::Workspace, "workspaces/list", 36, {"workspace-65", "workspace-100"}}};
  // The same inputs are derived twice; the two results must compare equal.
  const auto first = deriveAttentionItems(pipelines, budget, std::nullopt, kT1);
  const auto second = deriveAttentionItems(pipelines, budget, std::nullopt, kT1);
  // Without pipelines, the same coverage issue must yield exactly one IncompleteCoverage item.
  const auto coverageOnly = deriveAttentionItems({}, budget, std::nullopt, run.fixedDate);
  std::vector<AttentionKind> kinds;
  for (const AttentionItem& item : first) kinds.push_back(item.kind);
  using K = AttentionKind;
  if (auto r = check(first == second &&
                         kinds == std::vector<K>{K::Invalid, K::ManualEvidence, K::Abandonment, K::StaleEvidence,
                                                 K::Conflict, K::ReadyIdle, K::PossibleStall} &&
                         coverageOnly.size() == 1 && coverageOnly.front().kind == K::IncompleteCoverage,
                     "deterministic top-seven causal attention");
      !r) {
    return r;
  }

  // This pipeline holds a stale gate as well as the in-flight leaf whose dispatch returned. Only
  // one Conflict may result, and its provenance must not mention an owner in any letter case.
  const ScopeProgress deduplicated =
      makeAttentionFixturePipeline(run, "deduplicated-conflict", f.stale, f.inFlight, f.returned, {}, {});
  const auto conflicts = itemsOfKind(deriveAttentionItems({deduplicated}, {}, std::nullopt, run.fixedDate), K::Conflict);
  if (auto r = check(conflicts.size() == 1 && !mentionsOwner(conflicts.front().provenance),
                     "conflict deduplication and no owner guess");
      !r) {
    return r;
  }

  // Rendered with no pipelines and the default view, so the only content to account for is the
  // list of coverage omissions.
  const std::string omissions =
      jsonText(renderContent({}, ViewState{}, std::nullopt, makeCoverageIssueFixtures(), run.fixedDate));
  return check(rendersEveryCoverageKind(omissions), "named omission accounting");
}

// One status-log line per index: the instant T0 plus that many seconds,
// then the index.
std::string makeStatusLogText(std::int64_t first, std::int64_t end) {
  std::string text;
  for (std::int64_t i = first; i < end; ++i) {
    // Newlines go only between lines, so the text has no trailing newline.
    if (i > first) text += '\n';
    text += dateText(kT0 + std::chrono::seconds(i)) + " fixture event " + std::to_string(i);
  }
  return text;
}

// One pipeline on disk whose dispatch record changes from scenario to
// scenario and is never reset.
Step dispatchRecords(const Run& run) {
  const fs::path workspace = run.root / "dispatch-root";
  // The pipeline folder's last component, "dispatch-fixture", is the scope name the broken-record
  // check looks for.
  const fs::path pipeline = workspace / ".stelko/dispatch-fixture";
  if (auto r = makeFixtureFolder(pipeline); !r) return r;
  if (auto r = writeFixture(pipeline / "GATES.md", kDispatchLedgerText); !r) return r;
  if (auto r = writeFixture(pipeline / "PLAN.md", kDispatchPlanText); !r) return r;
  if (auto r = writeFixture(pipeline / "dispatch.json", kAbandonedRecord); !r) return r;
  // The inventory is re-read from disk after each rewrite of dispatch.json. The status.log written
  // later stays on disk for the broken-record step.
  auto abandoned = inventoryLedgers(workspace, "Fixture", {}, run.fixtureCollector);
  if (!abandoned) return std::unexpected(abandoned.error());
  const auto abandonments =
      itemsOfKind(deriveAttentionItems(*abandoned, {}, std::nullopt, run.fixedDate), AttentionKind::Abandonment);
  if (auto r = check(std::any_of(abandonments.begin(), abandonments.end(),
                                 [](const AttentionItem& item) { return item.subject == "dispatch:ready-1"; }),
                     "abandoned dispatch attention");
      !r) {
    return r;
  }

  if (auto r = writeFixture(pipeline / "dispatch.json", kCompleteRecord); !r) return r;
  auto complete = inventoryLedgers(workspace, "Fixture", {}, run.fixtureCollector);
  if (!complete) return std::unexpected(complete.error());
  const auto conflicts =
      itemsOfKind(deriveAttentionItems(*complete, {}, std::nullopt, run.fixedDate), AttentionKind::Conflict);
  // The first scope must carry no diagnostics, so the prefixed leaf name has to reconcile without
  // a complaint.
  if (auto r = check(!complete->empty() && complete->front().diagnostics.empty() &&
                         std::any_of(conflicts.begin(), conflicts.end(),
                                     [](const AttentionItem& item) {
                                       return item.whyNow.find("IN-FLIGHT after dispatch returned") != std::string::npos;
                                     }),
                     "prefixed dispatch leaf reconciliation");
      !r) {
    return r;
  }

  if (auto r = writeFixture(pipeline / "status.log", makeStatusLogText(0, kStatusLogLines)); !r) return r;
  auto logged = inventoryLedgersWithCoverage(workspace, "Fixture", {}, run.fixtureCollector);
  if (!logged) return std::unexpected(logged.error());
  // The newest line's date, T0 plus 385 seconds; keeping it shows that the reader keeps the recent
  // end of the log.
  const Date lastEvent = kT0 + std::chrono::seconds(kStatusLogLines - 1);
  const bool keptLast = !logged->scopes.empty() &&
                        std::find(logged->scopes.front().semanticEventDates.begin(),
                                  logged->scopes.front().semanticEventDates.end(),
                                  lastEvent) != logged->scopes.front().semanticEventDates.end();
  // The two lines that are not kept must be reported as one Entry issue naming status.log, with an
  // omitted count of exactly 2.
  const bool countedOmission =
      std::any_of(logged->coverage.begin(), logged->coverage.end(), [](const CoverageIssue& issue) {
        return issue.kind == CoverageKind::Entry && issue.omitted == 2 &&
               issue.source.find("status.log") != std::string::npos;
      });
  if (auto r = check(keptLast && countedOmission, "recent bounded status cadence and omission accounting"); !r) {
    return r;
  }

  if (auto r = writeFixture(pipeline / "dispatch.json", kBrokenRecord); !r) return r;
  auto broken = inventoryLedgers(workspace, "Fixture", {}, run.fixtureCollector);
  if (!broken) return std::unexpected(broken.error());
  return check(std::any_of(broken->begin(), broken->end(),
                           [](const ScopeProgress& scope) {
                             return scope.scope == "dispatch-fixture" &&
                                    std::any_of(scope.diagnostics.begin(), scope.diagnostics.end(),
                                                [](const std::string& diagnostic) {
                                                  return diagnostic.find("malformed JSON") != std::string::npos;
                                                });
                           }),
               "invalid dispatch remains visible");
}

// A new engine whose collector counts its collections: once it has
// collected, panel events and the snapshots after them must be answered
// from what it holds.
Step controlEvents(const Run& run) {
  // The counter is shared through a shared_ptr so that the callback copied into the collector and
  // this scenario both see the same count.
  const auto collections = std::make_shared<LockedBox<std::int64_t>>(0);
  ProgressCollector counted = fixtureCollector(run);
  counted.observeCollection = [collections] { collections->withLock([](std::int64_t& n) { ++n; }); };
  const std::unique_ptr<PluginEngine> controlled = fixtureEngine(std::move(counted));
  PluginEngine& engine = *controlled;

  // The first snapshot must send a request to the host, identified by an "id". The driver answers
  // it with one workspace rooted at the run root, and the baseline is read after that answer so
  // that the resulting collection is already counted.
  auto initial = engine.handleMessage(panelRequest(401, "plugin/panelSnapshot"));
  if (!initial) return std::unexpected(initial.error());
  if (auto r = check(firstHasMember(*initial, "id"), "observed initial request"); !r) return r;
  if (auto answered = engine.handleMessage(hostAnswer(*initial->front().find("id"), {workspaceRecord("Fixture", {}, run.root)}));
      !answered) {
    return std::unexpected(answered.error());
  }
  const std::int64_t baseline = collections->value();

  struct Control {
    const char* id;
    Value value;
  };
  // Five panel controls, each changing only view state: search text, filter, sort, expanding scope
  // 0, and the gate-list selection.
  const std::vector<Control> controls{{"search", Value::string("sample")},
                                      {"filter", Value::string("all")},
                                      {"sort", Value::string("name")},
                                      {"inspect.scope.0", Value::boolean(true)},
                                      {"gate-list", Value::string("all")}};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const auto offset = static_cast<std::int64_t>(i);
    // Request ids run from 410 to 414 for events and from 420 to 424 for snapshots, so no two
    // requests share an id.
    if (auto event = engine.handleMessage(
            panelRequest(410 + offset, "plugin/panelEvent", {{"id", Value::string(controls[i].id)}, {"value", controls[i].value}}));
        !event) {
      return std::unexpected(event.error());
    }
    auto snapshot = engine.handleMessage(panelRequest(420 + offset, "plugin/panelSnapshot"));
    if (!snapshot) return std::unexpected(snapshot.error());
    // A first output with a "method" member would be a new request to the host, which a
    // control-only event must not cause.
    if (auto r = check(!firstHasMember(*snapshot, "method"), "control event requested fresh I/O"); !r) return r;
  }
  // Even without any new host request, the collector must not have run again after the baseline.
  return check(collections->value() == baseline, "control-only event performed collection");
}

}  // namespace

// The groups run in order, and the first failing step ends the run; controlEvents builds its own
// engine, so it depends only on the run's fixtures.
Step runAttentionScenarios(Run& run) {
  if (auto r = attentionDerivation(run); !r) return r;
  if (auto r = dispatchRecords(run); !r) return r;
  return controlEvents(run);
}

}  // namespace orvex::progress::self_test
