/*
 * Builds fixture pipelines in a temporary folder, reads them back through scope discovery, ledger
 * inventory and workspace collection, renders panel content from the results, and drives the
 * plugin engine through message exchanges, checking each outcome. Every scenario returns a Step
 * that is either empty or carries a failure text, and runScenarios runs them in a fixed order,
 * stopping at the first failure. Later scenarios depend on what earlier ones left in the shared
 * Run: the sample pipeline files, the fixture collector built after them, and the sample engine.
 * Only when every scenario passes does runSelfTest write the marker line to the output descriptor.
 */
#include "plugins/progress/self_test.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/posix/retrying_calls.h"
#include "plugins/kit/self_test_directory.h"
#include "plugins/progress/panel.h"
#include "plugins/progress/pipeline_readers.h"
#include "plugins/progress/self_test_run.h"
#include "plugins/progress/sources_probe.h"
#include "plugins/progress/strict_status.h"
#include "plugins/progress/timestamp.h"

namespace orvex::progress {

namespace self_test {

namespace fs = std::filesystem;
using json::Value;
using Kind = json::Value::Kind;

namespace {

// Stamped on the sample files so the rendered date is the same on every run; renderedSample looks
// for "Sep 14".
constexpr const char* kFixedUpdateText = "2026-09-14T12:00:00Z";
// One checked gate with automatic evidence, written under many decoy scopes in scopeCap to fill
// the global scope limit.
constexpr const char* kDecoyLedgerText =
    "# Gates: decoy\n\n- [x] G1: decoy gate\n  CHECK: true\n  EXPECT: true\n  EVIDENCE: fixture";
// One unchecked gate, so the worktree pipeline renders as "Fallback · 0/1" in
// currentWorkspaceSearch.
constexpr const char* kWorktreeLedgerText = "# Gates: harbor decks\n\n- [ ] G1: in progress\n  EVIDENCE: pending";
// Three leaves, one each VERIFIED, IN-FLIGHT and WAITING, which fallbackTotals and the "3 leaves"
// metadata in renderedSample rely on.
constexpr const char* kSamplePlanText =
    "| Leaf | Owns | Needs | Tier | Planned wave | State |\n|---|---|---|---|---|---|\n"
    "| 1.1.1 | a | - | judgment | 1 | VERIFIED |\n| 1.1.2 | b | 1.1.1 | judgment | 2 | IN-FLIGHT |\n"
    "| 1.1.3 | c | 1.1.2 | judgment | 3 | WAITING |";
// scopeCap expects exactly kPanelScopeLimit scopes back and none of them the sample, so the decoys
// alone must be able to fill the limit.
constexpr std::size_t kDecoyPipelines = 97;
// boundedInventory expects this many scopes plus the nested one, 49 in all.
constexpr std::size_t kInventoryPipelines = 48;

// Splits the date into whole seconds and the remainder, and sets both the access and the
// modification time to it; flags 0 means a link at the path is followed. A failing call returns
// the errno text.
Step setModificationDate(const fs::path& file, Date date) {
  const auto since = date.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((since - seconds).count());
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Renders with an empty fourth argument and the current time, and returns JSON text so the checks
// can search it for substrings.
std::string render(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                   const std::optional<CurrentWorkspace>& workspace = std::nullopt) {
  return jsonText(renderContent(scopes, view, workspace, {}, systemNow()));
}

bool containsScope(const std::vector<ScopeProgress>& scopes, std::string_view name) {
  for (const ScopeProgress& scope : scopes) {
    if (scope.scope == name) return true;
  }
  return false;
}

// Compares path text exactly, so the collector's root must be spelled the same way as the fixture
// folder.
bool isRootedAt(const ScopeProgress& scope, const fs::path& folder) { return scope.root == folder.string(); }

bool anyRootedAt(const std::vector<ScopeProgress>& scopes, const fs::path& folder) {
  for (const ScopeProgress& scope : scopes) {
    if (isRootedAt(scope, folder)) return true;
  }
  return false;
}

// Keeps only the scopes of the collection result; its coverage issues are not examined here.
std::vector<ScopeProgress> collectScopes(const std::vector<json::Value>& records, const ProgressCollector& collector) {
  return collector.collect(records).scopes;
}

// The two pipelines whose gates the rendering scenarios list: one gate met,
// one still open, from ledger files that are never written.
ScopeProgress firstInMemoryPipeline(const Run& run) {
  ScopeProgress pipeline = inMemoryPipeline(run, "sample");
  // Two gates, one met and one unmet, to match the two items below; the ledger count of 2 is what
  // inMemoryRenders expects to see as "2 ledgers".
  pipeline.gates = {1, 1, 0};
  pipeline.ledgerCount = 2;
  const std::string gates = run.sampleGates.string();
  pipeline.gateItems = {
      GateItem{"G1", "Complete fixture gate", "gates/complete.md", gates + "/complete.md", GateState::Met, "true",
               "exit 0", "Recorded automatic evidence", std::nullopt, std::nullopt},
      GateItem{"G2", "Remaining fixture gate", "gates/remaining.md", gates + "/remaining.md", GateState::Unmet,
               std::nullopt, std::nullopt, "Pending", std::nullopt, std::nullopt}};
  return pipeline;
}

ScopeProgress verifiedLeavesPipeline(const Run& run) {
  // Only verified leaves are set, so gateListings can expect "3 verified · 0 in flight · 0 ready ·
  // 0 waiting".
  ScopeProgress pipeline = inMemoryPipeline(run, "verified-leaves");
  pipeline.gates = {1, 2, 0};
  pipeline.leaves.verified = 3;
  pipeline.ledgerCount = 3;
  return pipeline;
}

// Strict-status summaries, without files.
Step parserScenarios() {
  // The totals come in met, unmet, abandoned order: "UNMET: 3 (met: 4, abandoned: 1)" gives {4, 3,
  // 1}, and "ALL MET (7 met)" gives {7, 0, 0}.
  const auto unmet = parseStrictStatus("GATES.md: 8 gates\nUNMET: 3 (met: 4, abandoned: 1)\n");
  if (auto r = check(unmet && *unmet == GateTotals{4, 3, 1}, "UNMET summary parsing"); !r) return r;
  const auto allMet = parseStrictStatus("GATES.md: 7 gates\nALL MET (7 met)\n");
  return check(allMet && *allMet == GateTotals{7, 0, 0}, "ALL MET summary parsing");
}

// The sample pipeline, written once and read by many later scenarios; its
// three files carry the fixed update date.
Step writeSamplePipeline(Run& run) {
  if (auto r = makeFixtureFolder(run.sampleGates); !r) return r;
  const fs::path plan = run.root / ".stelko/sample/PLAN.md";
  const fs::path session = run.root / ".stelko/sample/session";
  if (auto r = writeFixture(run.sampleLedger, sampleLedgerText(run)); !r) return r;
  if (auto r = writeFixture(plan, kSamplePlanText); !r) return r;
  if (auto r = writeFixture(session, kFixtureSessionText); !r) return r;
  // Checked rather than dereferenced, so a bad constant fails as a named step.
  const std::optional<Date> fixed = parseTimestamp(std::string_view(kFixedUpdateText));
  if (auto r = check(fixed.has_value(), "fixed update date"); !r) return r;
  run.fixedDate = *fixed;
  // Dates are set only after all three writes, since writing a file moves its modification date
  // again.
  for (const fs::path& file : {run.sampleLedger, plan, session}) {
    if (auto r = setModificationDate(file, run.fixedDate); !r) return r;
  }
  return {};
}

// With the fixture collector the sample scope must be counted from its ledger, not by the strict
// tool, and bound to the fixture session. The marker file must still be absent after discovery.
Step fallbackTotals(const Run& run, std::vector<ScopeProgress>& found) {
  auto scopes = discoverScopes(run.root, run.fixtureCollector);
  if (!scopes) return std::unexpected(scopes.error());
  found = std::move(*scopes);
  const auto holds = [&] {
    if (found.size() != 1) return false;
    const ScopeProgress& s = found.front();
    // The error_code overload keeps a file system error from throwing; such an error counts as the
    // marker being absent.
    std::error_code ignored;
    return s.gates == GateTotals{0, 2, 1} && s.leaves == LeafTotals{1, 1, 0, 1, 0} && s.ledgerCount == 1 &&
           !s.authoritative && s.boundSessionID == std::optional<std::string>("fixture-session") &&
           !fs::exists(untouchedMarker(run), ignored);
  };
  if (holds()) return {};
  // The failure names the first scope as JSON so the wrong totals can be seen, or "none" when
  // nothing was found.
  const std::string first = found.empty() ? "none" : jsonText(scopeProgressJson(found.front()));
  return failed("fallback totals were " + first);
}

Step renderedSample(const std::vector<ScopeProgress>& scopes, const Run& run) {
  const json::Value tree = renderContent(scopes, ViewState{}, std::nullopt, {}, systemNow());
  const std::string text = jsonText(tree);
  const std::string gates = run.sampleGates.string();
  // An object that is not "{}" ensures rendering produced content; the lacksAll lists hold labels
  // the panel must no longer show.
  const bool holds =
      tree.kind() == Kind::Object && text != "{}" &&
      containsAll(text, {R"("type":"searchField")", gates, "Sep 14", "\"metadata\":\"3 leaves \u00b7 1 ledger\"",
                         R"("leadingLabel":"Pipeline / gate directory")", R"("headerActions")", R"("headerFilter")",
                         R"("id":"sort-name")", R"("id":"sort-plan")", R"("id":"sort-updated")",
                         R"("id":"sort-gates")"}) &&
      lacksAll(text, {R"("label":"Acceptance gates")", R"("label":"Show")", R"("label":"Sort")",
                      "Execution plan leaves"}) &&
      containsAll(text, {R"("type":"metricGrid")", R"("type":"progress")", R"("label":"Overall completion")",
                         R"("title":"Handoff required")", R"("valueLabel":"Status")"}) &&
      lacksAll(text, {R"("id":"inspect")"});
  return check(holds, "rendered content was not JSON");
}

Step nameOnlyWorkspace(const std::vector<ScopeProgress>& scopes) {
  // A workspace with an empty first field and no directory must say the directory is unavailable
  // and offer no scope control.
  const std::string text = render(scopes, ViewState{}, CurrentWorkspace{"", "Workspace 137", std::nullopt, {}});
  return check(containsAll(text, {"Current workspace: Workspace 137 \u00b7 directory unavailable"}) &&
                   lacksAll(text, {R"("id":"scope")"}),
               "name-only current workspace context");
}

// Unbound discovery must stop at the cap with only decoys, while an inventory bound to
// "fixture-session" must put the sample scope, whose session file names it, ahead of them.
Step scopeCap(const Run& run) {
  const fs::path cap = run.root / "scope-cap";
  if (auto r = writeFixture(cap / ".stelko/sample/GATES.md", sampleLedgerText(run)); !r) return r;
  if (auto r = writeFixture(cap / ".stelko/sample/session", kFixtureSessionText); !r) return r;
  for (std::size_t i = 0; i < kDecoyPipelines; ++i) {
    char name[32];
    // Two-digit numbering gives names a-decoy-00 through a-decoy-96.
    std::snprintf(name, sizeof name, "a-decoy-%02zu", i);
    if (auto r = writeFixture(cap / ".stelko" / name / "GATES.md", kDecoyLedgerText); !r) return r;
  }
  auto discovered = discoverScopes(cap, run.fixtureCollector);
  if (!discovered) return std::unexpected(discovered.error());
  if (auto r = check(discovered->size() == kPanelScopeLimit && !containsScope(*discovered, "sample"),
                     "global scope cap fixture");
      !r) {
    return r;
  }
  auto bound = inventoryLedgers(cap, "Fixture", {"fixture-session"}, run.fixtureCollector);
  if (!bound) return std::unexpected(bound.error());
  return check(bound->size() == kPanelScopeLimit && bound->front().scope == "sample",
               "matching session scope did not precede unbound scopes at cap");
}

// The nested scope holds its ledger in a gates folder and still counts; the empty locks folder
// must not become a scope.
Step boundedInventory(const Run& run) {
  const fs::path inventory = run.root / "inventory";
  for (std::size_t i = 0; i < kInventoryPipelines; ++i) {
    const fs::path ledger = inventory / ".stelko" / ("pipeline-" + std::to_string(i)) / "GATES.md";
    if (auto r = writeFixture(ledger, sampleLedgerText(run)); !r) return r;
  }
  if (auto r = makeFixtureFolder(inventory / ".stelko/locks"); !r) return r;
  if (auto r = writeFixture(inventory / ".stelko/nested/gates/leaf-1.1.1.md", sampleLedgerText(run)); !r) return r;
  auto scopes = inventoryLedgers(inventory, "Inventory", {}, run.fixtureCollector);
  if (!scopes) return std::unexpected(scopes.error());
  return check(scopes->size() == kInventoryPipelines + 1 && containsScope(*scopes, "nested") &&
                   !containsScope(*scopes, "locks"),
               "bounded recursive inventory found " + std::to_string(scopes->size()) + " of " +
                   std::to_string(kInventoryPipelines + 1));
}

// The two GATES-*.md files at the root become a single scope with two ledgers; the one under docs
// is not counted.
Step rootLedgers(const Run& run) {
  const fs::path folder = run.root / "root-ledgers";
  for (const char* ledger : {"GATES-alpha.md", "GATES-beta.md", "docs/GATES-noise.md"}) {
    if (auto r = writeFixture(folder / ledger, sampleLedgerText(run)); !r) return r;
  }
  auto scopes = inventoryLedgers(folder, "Root ledgers", {}, run.fixtureCollector);
  if (!scopes) return std::unexpected(scopes.error());
  return check(scopes->size() == 1 && scopes->front().scope == kRootLedgersScope && scopes->front().ledgerCount == 2,
               "root ledger aggregation");
}

// Two workspace records with the same root must produce the sample scope only once.
Step duplicateRoots(const Run& run) {
  const auto scopes = collectScopes(
      {workspaceRecord("Fixture", {}, run.root), workspaceRecord("Duplicate", {}, run.root)}, run.fixtureCollector);
  return check(scopes.size() == 1, "duplicate workspace roots were recounted");
}

// The worktree folder's pipeline, found through a worktree lister that
// names it beside the fixture root, and then as the directory of host
// workspaces in their several states.
Step worktreeScenarios(const Run& run, std::vector<ScopeProgress>& worktreeScopes) {
  const fs::path ledger = run.worktreeFolder / ".stelko/harbor-deck-east/gates/leaf-1.1.1.md";
  if (auto r = writeFixture(ledger, kWorktreeLedgerText); !r) return r;
  ProgressCollector worktrees = fixtureCollector(run);
  // The lister ignores its argument and always names both folders, so discovery from the fixture
  // root reaches the worktree.
  worktrees.worktreeDirectories = [root = run.root, folder = run.worktreeFolder](const fs::path&) {
    return std::vector<fs::path>{root, folder};
  };
  auto found = discoverScopes(run.root, worktrees);
  if (!found) return std::unexpected(found.error());
  worktreeScopes = std::move(*found);
  bool discovered = false;
  for (const ScopeProgress& scope : worktreeScopes) {
    // Any one scope matching workspace name, scope name and root is enough.
    discovered = discovered || (scope.workspace == kWorktreeFolderName && scope.scope == "harbor-deck-east" &&
                                isRootedAt(scope, run.worktreeFolder));
  }
  if (auto r = check(discovered, "Git worktree ledger discovery"); !r) return r;

  // Three cases follow: a stopped workspace is dropped, a stopped and hidden one with a session ID
  // is still followed, and a running one is followed.
  const Value running = Value::boolean(true);
  const Value stopped = Value::boolean(false);
  const auto closed = collectScopes({workspaceRecord("Fixture", {{"running", running}}, run.root),
                                     workspaceRecord("Closed harbor decks", {{"running", stopped}}, run.worktreeFolder)},
                                    worktrees);
  if (auto r = check(!anyRootedAt(closed, run.worktreeFolder), "closed workspace remained followed"); !r) return r;
  const auto dormant = collectScopes(
      {workspaceRecord("Dormant harbor decks",
                       {{"running", stopped}, {"visible", stopped}, {"sessionId", Value::string("keeper-harbor-decks")}},
                       run.worktreeFolder)},
      worktrees);
  if (auto r = check(anyRootedAt(dormant, run.worktreeFolder), "keeper-backed dormant workspace was not followed");
      !r) {
    return r;
  }
  const auto active = collectScopes({workspaceRecord("Fixture", {{"running", running}}, run.root),
                                     workspaceRecord("Active harbor decks", {{"running", running}}, run.worktreeFolder)},
                                    worktrees);
  return check(anyRootedAt(active, run.worktreeFolder), "running worktree was not followed");
}

// The search text must still match the worktree pipeline in current-workspace mode, and its gates
// folder path must appear in the output.
Step currentWorkspaceSearch(const Run& run, const std::vector<ScopeProgress>& worktreeScopes) {
  ViewState view;
  view.scopeMode = "current";
  view.search = "harbor deck";
  const std::string text =
      render(worktreeScopes, view, CurrentWorkspace{"", "Harbor Deck East", run.worktreeFolder.string(), {}});
  const std::string gates = (run.worktreeFolder / ".stelko/harbor-deck-east/gates").string();
  return check(containsAll(text, {R"("id":"scope")", R"("value":"current")", "Harbor Deck East", gates,
                                  "\"value\":\"Fallback \u00b7 0/1\""}),
               "current workspace search and path linkage");
}

// With only met and unmet gates the abandoned filter matches nothing, so the empty-state text must
// show while the filter stays in the header.
Step inMemoryRenders(const Run& run) {
  const std::vector<ScopeProgress> first{firstInMemoryPipeline(run)};
  ViewState abandonedFilter;
  abandonedFilter.filter = "abandoned";
  const std::string abandoned = render(first, abandonedFilter);
  if (auto r = check(containsAll(abandoned, {"Abandoned filter is active", "No abandoned pipelines",
                                             R"("headerFilter")", R"("id":"filter")", R"("value":"abandoned")"}) &&
                         lacksAll(abandoned, {R"("id":"clear-filters")", R"("metadata":"Summary)"}),
                     "empty filter recovery");
      !r) {
    return r;
  }
  const std::string plain = render(first, ViewState{});
  if (auto r = check(containsAll(plain, {R"("metadata":"2 ledgers")"}) && lacksAll(plain, {R"("metadata":"Summary)"}),
                     "summary-only plan label");
      !r) {
    return r;
  }
  return {};
}

// The pipelines table sorted by each sort value: the pipelines' IDs must
// appear in the expected order.
bool sortOrderFixturePasses(const Run& run) {
  // Traced orders: plan ascending by verified leaves gives zulu 0, middle 3, alpha 8; recent by
  // update seconds gives zulu 300, middle 200, alpha 100; progress ascending by met share gives
  // zulu 0/10, alpha 5/10, middle 10/10.
  struct Fixture {
    const char* scope;
    GateTotals gates;
    std::int64_t verified;
    std::int64_t ledgers;
    std::int64_t updatedSeconds;
  };
  std::vector<ScopeProgress> pipelines;
  for (const Fixture& f : {Fixture{"zulu", {0, 10, 0}, 0, 1, 300}, Fixture{"alpha", {5, 5, 0}, 8, 2, 100},
                           Fixture{"middle", {10, 0, 0}, 3, 2, 200}}) {
    ScopeProgress pipeline = inMemoryPipeline(run, f.scope);
    pipeline.gates = f.gates;
    pipeline.leaves.verified = f.verified;
    pipeline.ledgerCount = f.ledgers;
    pipeline.updatedAt = Date{std::chrono::seconds(f.updatedSeconds)};
    pipelines.push_back(std::move(pipeline));
  }
  struct Order {
    const char* sort;
    std::array<const char*, 3> names;
  };
  for (const Order& order : {Order{"name", {"alpha", "middle", "zulu"}}, Order{"name-desc", {"zulu", "middle", "alpha"}},
                             Order{"plan", {"zulu", "middle", "alpha"}}, Order{"plan-desc", {"alpha", "middle", "zulu"}},
                             Order{"recent", {"zulu", "middle", "alpha"}}, Order{"oldest", {"alpha", "middle", "zulu"}},
                             Order{"progress", {"zulu", "alpha", "middle"}},
                             Order{"progress-desc", {"middle", "alpha", "zulu"}}}) {
    ViewState view;
    view.sort = order.sort;
    const std::string text = render(pipelines, view);
    // Each name must appear after the one before it; a missing name fails the whole fixture.
    std::size_t previous = 0;
    bool first = true;
    for (const char* name : order.names) {
      const std::size_t at = text.find(std::string("Pipeline ID ") + name);
      if (at == std::string::npos || (!first && at <= previous)) return false;
      previous = at;
      first = false;
    }
  }
  return true;
}

Step gateListings(const Run& run) {
  const std::vector<ScopeProgress> first{firstInMemoryPipeline(run)};
  ViewState view;
  // Inspecting the first pipeline lists remaining gates by default; setting gateList to
  // "completed" switches to met gates.
  view.inspect = "scope.0";
  const std::string remaining = render(first, view);
  view.gateList = "completed";
  const std::string completed = render(first, view);
  if (auto r = check(containsAll(remaining, {"Still to do (1)", "Remaining fixture gate"}) &&
                         lacksAll(remaining, {"Complete fixture gate"}) &&
                         containsAll(completed, {"Completed (1)", "Complete fixture gate"}) &&
                         lacksAll(completed, {"Remaining fixture gate"}),
                     "completed and remaining gate listings");
      !r) {
    return r;
  }
  ViewState leavesView;
  leavesView.inspect = "scope.0";
  const std::string leaves = render({verifiedLeavesPipeline(run)}, leavesView);
  return check(containsAll(leaves, {R"("label":"Plan leaves")", R"("detail":"3 verified")",
                                    "3 verified \u00b7 0 in flight \u00b7 0 ready \u00b7 0 waiting"}) &&
                   lacksAll(leaves, {"Execution plan leaves"}),
               "leaf and acceptance gate distinction");
}

// The sample engine: the fixture collector, and an opener that only writes
// down what it was asked to open.
Step engineExchanges(Run& run) {
  // The opener holds its own copy of the handle rather than run, and appends each requested path
  // to the list it points to.
  auto opened = run.openedDirectories;
  run.sampleEngine =
      fixtureEngine(run.fixtureCollector, [opened](const OpenRequest& request) -> std::expected<void, std::string> {
        opened->push_back(request.path);
        return {};
      });
  PluginEngine& engine = *run.sampleEngine;

  auto activated = engine.handleMessage(request(1, "plugin/activate", {}));
  if (!activated) return std::unexpected(activated.error());
  if (auto r = check(activated->size() == 1 && resultFlag(*activated, "activated"), "activation exchange"); !r) {
    return r;
  }

  // With no workspaces known yet, the engine must first ask the host for "workspaces/list"; that
  // request's id is kept and answered below.
  auto asked = engine.handleMessage(panelRequest(2, "plugin/panelSnapshot"));
  if (!asked) return std::unexpected(asked.error());
  const json::Value* method = asked->size() == 1 ? asked->front().find("method") : nullptr;
  if (auto r = check(method != nullptr && *method == Value::string("workspaces/list") && firstHasMember(*asked, "id"),
                     "workspace request exchange");
      !r) {
    return r;
  }
  const json::Value hostRequest = *asked->front().find("id");

  auto answered = engine.handleMessage(hostAnswer(hostRequest, {workspaceRecord("Fixture", {{"running", Value::boolean(true)}},
                                                                          run.root)}));
  if (!answered) return std::unexpected(answered.error());
  const json::Value* answerID = answered->size() == 1 ? answered->front().find("id") : nullptr;
  const json::Value* result = answered->size() == 1 ? answered->front().find("result") : nullptr;
  const json::Value* content = result != nullptr && result->kind() == Kind::Object ? result->find("content") : nullptr;
  // The host answer must complete the panel request with id 2 and carry non-empty content.
  if (auto r = check(answerID != nullptr && pendingKey(*answerID) == pendingKey(Value::integer(2)) &&
                         content != nullptr && jsonText(*content) != "{}",
                     "panel response exchange");
      !r) {
    return r;
  }

  struct Press {
    const char* control;
    const char* direction;
  };
  // Each press uses id and its snapshot id + 1, so stepping by 2 gives 40, 41, 42 and so on
  // without reuse.
  std::int64_t id = 40;
  for (const Press& p : {Press{"sort-name", "ascending"}, Press{"sort-name", "descending"},
                         Press{"sort-plan", "ascending"}, Press{"sort-plan", "descending"},
                         Press{"sort-updated", "descending"}, Press{"sort-updated", "ascending"},
                         Press{"sort-gates", "ascending"}, Press{"sort-gates", "descending"}}) {
    if (auto event = engine.handleMessage(press(id, p.control)); !event) return std::unexpected(event.error());
    auto snapshot = engine.handleMessage(panelRequest(id + 1, "plugin/panelSnapshot"));
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::string text = contentText(*snapshot);
    // No "method" member means the snapshot was answered from the cached workspaces without a new
    // host request.
    const bool holds =
        !snapshot->empty() && !firstHasMember(*snapshot, "method") &&
        containsAll(text, {"\"id\":\"" + std::string(p.control) + "\"", "\"direction\":\"" + std::string(p.direction) + "\""});
    if (auto r = check(holds, std::string("cached ") + p.control + " " + p.direction + " cycle"); !r) return r;
    id += 2;
  }
  return {};
}

// The order matters: the collector is built from run after the sample files exist, sample feeds
// the render steps, and the worktree scopes feed the current-workspace search.
Step runScenarios(Run& run) {
  if (auto r = parserScenarios(); !r) return r;
  if (auto r = writeSamplePipeline(run); !r) return r;
  run.fixtureCollector = fixtureCollector(run);

  std::vector<ScopeProgress> sample;
  if (auto r = fallbackTotals(run, sample); !r) return r;
  if (auto r = renderedSample(sample, run); !r) return r;
  if (auto r = nameOnlyWorkspace(sample); !r) return r;
  if (auto r = scopeCap(run); !r) return r;
  if (auto r = boundedInventory(run); !r) return r;
  if (auto r = rootLedgers(run); !r) return r;
  if (auto r = duplicateRoots(run); !r) return r;
  std::vector<ScopeProgress> worktreeScopes;
  if (auto r = worktreeScenarios(run, worktreeScopes); !r) return r;
  if (auto r = currentWorkspaceSearch(run, worktreeScopes); !r) return r;
  if (auto r = inMemoryRenders(run); !r) return r;
  if (auto r = check(sortOrderFixturePasses(run), "table column sort ordering"); !r) return r;
  if (auto r = gateListings(run); !r) return r;
  if (auto r = engineExchanges(run); !r) return r;
  if (auto r = runExchangeScenarios(run); !r) return r;
  return runAttentionScenarios(run);
}

}  // namespace

}  // namespace self_test

// Uses the setup's temporary directory when one is given, else the system one; all fixture paths
// are derived from the created folder.
std::expected<void, std::string> runSelfTest(const SelfTestSetup& setup, int outputFd) {
  const plugins::SelfTestDirectory folder(
      setup.temporaryDirectory.empty() ? plugins::systemTemporaryDirectory() : setup.temporaryDirectory,
      kSelfTestFolderPrefix);
  self_test::Run run;
  run.root = folder.path();
  run.sampleGates = run.root / ".stelko/sample/gates";
  run.sampleLedger = run.sampleGates / "leaf-1.1.1.md";
  run.worktreeFolder = run.root / self_test::kWorktreeFolderName;
  run.environment = setup.fixtureEnvironment;
  run.statusToolBounds = setup.statusToolBounds;
  if (auto outcome = self_test::runScenarios(run); !outcome) return outcome;
  // The marker line is reached only after every scenario succeeded; a failed write returns the
  // errno text.
  if (auto written = writeAllBytes(outputFd, std::string(kSelfTestMarker) + "\n"); !written) {
    return std::unexpected(std::string(std::strerror(written.error())));
  }
  return {};
}

}  // namespace orvex::progress
