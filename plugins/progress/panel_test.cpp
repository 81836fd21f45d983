/*
 * Tests the progress panel's pure functions and whole rendered trees: golden cases compare the
 * canonical JSON of renderContent byte for byte, table-driven tests check badges, row texts,
 * display names, dates, sort orders and coverage order, and structural tests walk the tree for
 * grouping, inspection splits, captions, empty states, the node cap and an oversized checklist.
 * PanelTest pins TZ to UTC and HOME to a fixed folder before each test and restores both after, so
 * date text and home abbreviation ("~/...") stay stable. The pipeline helper builds each
 * ScopeProgress input, and childTypes and child read rendered nodes back out.
 */
#include "plugins/progress/panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "plugins/kit/envelope.h"
#include "plugins/kit/line_server.h"
#include "plugins/progress/overview.h"
#include "plugins/progress/pipeline_table.h"

namespace orvex::progress {
namespace {

using std::chrono::seconds;

// The goldens are compared as this canonical encoding, so their keys must appear in the order it
// writes them (alphabetical in every expected string here), not in the order the renderer builds
// them.
std::string wire(const json::Value& v) { return *plugins::pluginCanonicalJSON(v); }

// 2026-03-05T12:00:00Z.
const Date kNow = Date{seconds(1'772'712'000)};

// Dates in UTC and paths under a known home folder, whatever the machine.
class PanelTest : public ::testing::Test {
 protected:
  // Both variables are saved before being overwritten so TearDown can restore the exact prior
  // state, including "unset"; tzset makes the C time functions pick up the new TZ immediately.
  void SetUp() override {
    saved_ = save("TZ");
    savedHome_ = save("HOME");
    ::setenv("TZ", "UTC", 1);
    ::setenv("HOME", "/home/tester", 1);
    ::tzset();
  }
  // tzset again after restoring, or later tests in the same process would keep formatting dates in
  // UTC (or in a zone a test switched to).
  void TearDown() override {
    restore("TZ", saved_);
    restore("HOME", savedHome_);
    ::tzset();
  }

 private:
  // Returns nullopt for an unset variable so restore can unset it instead of setting it to some
  // value.
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Unsets rather than sets when the variable was absent before the test.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // TZ as it was before SetUp; savedHome_ holds HOME.
  std::optional<std::string> saved_;
  std::optional<std::string> savedHome_;
};

// workspace is the last component of root, so "/home/tester/fx" gives "fx"; the gate directory is
// root, the hidden gates folder, then scope. strict sets authoritative: non-strict pipelines
// render as "Fallback" and raise an "Incomplete coverage" attention item. ledgerCount 1 makes plan
// texts read "1 ledger" unless a test overrides it.
ScopeProgress pipeline(std::string root, std::string scope, GateTotals gates, bool strict = false) {
  ScopeProgress s;
  s.root = std::move(root);
  s.workspace = std::filesystem::path(s.root).filename().string();
  s.scope = std::move(scope);
  s.gateDirectory = s.root + "/.stelko/" + s.scope;
  s.gates = gates;
  s.authoritative = strict;
  s.ledgerCount = 1;
  return s;
}

// Produces "type" or "type:title" per child, e.g. "section:Coverage" and "searchField", so one
// vector comparison checks both order and section titles. A node without children or a child
// without type dereferences null.
std::vector<std::string> childTypes(const json::Value& node) {
  std::vector<std::string> out;
  for (const json::Value& child : node.find("children")->asArray()) {
    const json::Value* title = child.find("title");
    out.push_back(child.find("type")->asString() + (title ? ":" + title->asString() : ""));
  }
  return out;
}

// at() throws on a bad index, so a missing child fails the test instead of reading past the array.
const json::Value& child(const json::Value& node, std::size_t i) { return node.find("children")->asArray().at(i); }

// The whole tree, byte for byte, for the scenarios whose every member matters.
struct GoldenCase {
  // Used as the generated test name, so it must stay a valid identifier and unique.
  const char* name;
  std::vector<ScopeProgress> scopes;
  ViewState view;
  std::optional<CurrentWorkspace> workspace;
  std::vector<CoverageIssue> coverage;
  // The full canonical JSON of the root stack.
  std::string expected;
};

// The footer carries collectedAt formatted with the year; changing kNow or the fixture's TZ
// changes this text.
const std::string kFooter =
    R"({"style":"body","text":"Last confirmed Mar 5, 2026. Read-only projection; the Stelko checker alone decides runnable gate truth. CHECK commands are never executed. Approval, reverify, dispatch, acknowledgement, and snooze actions are unavailable.","tone":"secondary","type":"text"})";
// Coverage section as rendered when there are no issues and no panel nodes were dropped by the
// cap.
const std::string kCompleteCoverage =
    R"({"children":[{"style":"body","text":"No workspace, worktree, scope, ledger, entry, gate-detail, timeout, parse-error, or panel-node omission recorded.","tone":"secondary","type":"text"}],"subtitle":"Complete within configured safety budgets","systemImageName":"checkmark.shield","title":"Coverage","type":"section"})";
// Search field with an empty value; with a search it echoes the text with leading spaces kept and
// the trailing newline dropped, as the third golden shows.
const std::string kSearch = R"({"id":"search","placeholder":"Pipeline name, ID, or directory","type":"searchField","value":""})";
// Pipelines table with sort header actions and the filter menu; items is already-joined row JSON
// and filter the selected menu value, echoed even when no rows match.
std::string headerTable(const std::string& items, const std::string& sortDirections, const std::string& filter) {
  return R"({"headerActions":)" + sortDirections +
         R"(,"headerFilter":{"column":"value","id":"filter","options":[{"label":"All","value":"all"},{"label":"Remaining","value":"remaining"},{"label":"Abandoned","value":"abandoned"}],"value":")" +
         filter + R"("},"items":[)" + items +
         R"(],"leadingLabel":"Pipeline / gate directory","metadataLabel":"Plan","showsColumnHeader":true,"type":"list","updatedLabel":"Updated","valueLabel":"Status"})";
}
// Default ViewState sorts by update time, so only sort-updated carries a direction (descending).
const std::string kRecentSort =
    R"([{"column":"leading","id":"sort-name"},{"column":"metadata","id":"sort-plan"},{"column":"updated","direction":"descending","id":"sort-updated"},{"column":"value","id":"sort-gates"}])";

// Inherits PanelTest so the goldens render with TZ and HOME pinned.
class GoldenTrees : public PanelTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTrees, AreWrittenByteForByte) {
  const GoldenCase& c = GetParam();
  // collectedAt and now are both kNow, so ages and the footer date are fixed.
  EXPECT_EQ(wire(renderContent(c.scopes, c.view, c.workspace, c.coverage, kNow, kNow)), c.expected);
}

// Builds a view with only search, scope mode and filter set; sort keeps its default.
ViewState searching(std::string search, std::string scopeMode, std::string filter) {
  ViewState v;
  v.search = std::move(search);
  v.scopeMode = std::move(scopeMode);
  v.filter = std::move(filter);
  return v;
}

// NoPipelines shows only search, an empty pipelines section, coverage and footer.
// OneFallbackPipeline has no current workspace, so no scope controls; its non-strict pipeline
// yields the fallback attention item and "~/fx" paths. SearchMisses shows the query trimmed and
// lower-cased to "zzz", the abandoned filter still echoed, a five-name ledger issue listing only
// its first three names, its source abbreviated with "~" in the coverage section but in full in
// the attention row.
INSTANTIATE_TEST_SUITE_P(
    Panel, GoldenTrees,
    ::testing::Values(
        GoldenCase{"NoPipelines", {}, {}, std::nullopt, {},
                   R"({"children":[)" + kSearch + R"(,{"children":[)" + headerTable("", kRecentSort, "all") +
                       R"(,{"kind":"empty","message":"Choose All scope or open a workspace containing .stelko state.","systemImageName":"line.3.horizontal.decrease.circle","title":"No pipelines shown","type":"state"}],"subtitle":"No Stelko ledgers found.","systemImageName":"line.3.horizontal.decrease.circle","title":"Pipelines","type":"section"},)" +
                       kCompleteCoverage + "," + kFooter + R"(],"direction":"vertical","type":"stack"})"},
        GoldenCase{"OneFallbackPipeline", {pipeline("/home/tester/fx", "p", {0, 1, 0})}, {}, std::nullopt, {},
                   R"({"children":[{"children":[{"detail":"0 of 1 verified · 0%","label":"Overall completion","maximum":1,"minimum":0,"tone":"warning","type":"progress","value":0},{"metrics":[{"detail":"of 1 gates","label":"Verified","systemImageName":"checkmark.circle","tone":"success","value":"0"},{"detail":"still to do","label":"Remaining","systemImageName":"circle","tone":"warning","value":"1"},{"detail":"0 strict","label":"Pipelines","systemImageName":"list.bullet.clipboard","tone":"neutral","value":"1"},{"detail":"0 verified","label":"Plan leaves","systemImageName":"point.3.connected.trianglepath.dotted","tone":"neutral","value":"0"}],"type":"metricGrid"}],"subtitle":"fx · 1 pipeline","systemImageName":"doc.text","title":"Verification incomplete","type":"section"},)"
                       R"J({"children":[{"items":[{"detail":"fx · P · 0 bounded omission(s). 1 fallback-only scope(s)","metadata":"coverage counters + strict-status availability","systemImageName":"exclamationmark.triangle","title":"Incomplete coverage","tone":"warning","value":"Partial"}],"showsColumnHeader":false,"type":"list"}],"subtitle":"1 highest-priority item","systemImageName":"exclamationmark.bubble","title":"Needs attention","type":"section"},)J" + kSearch + R"(,{"children":[)" +
                       headerTable(R"({"actionID":"inspect.scope.0","detail":"Pipeline ID p · ~/fx/.stelko/p · fallback ledger marks","isExpanded":false,"metadata":"1 ledger","systemImageName":"doc.text","title":"P","tone":"warning","value":"Fallback · 0/1"})",
                                   kRecentSort, "all") +
                       R"(],"subtitle":"~/fx · 0 authoritative · 1 fallback","systemImageName":"list.bullet.clipboard","title":"Pipelines in fx","type":"section"},)" +
                       kCompleteCoverage + "," + kFooter + R"(],"direction":"vertical","type":"stack"})"},
        GoldenCase{"SearchMissesUnderCurrentScope",
                   {pipeline("/w/app", "p", {1, 0, 0}, true)},
                   searching("  ZZZ\n", "current", "abandoned"),
                   CurrentWorkspace{"w", "App", "/w/app", {}},
                   {CoverageIssue{CoverageKind::Ledger, "/home/tester/w/.stelko/a", 5, {"n1", "n2", "n3", "n4", "n5"}}},
                   R"({"children":[{"id":"scope","label":"Scope","options":[{"label":"All","value":"all"},{"label":"Current","value":"current"}],"type":"segmentedChoice","value":"current"},{"style":"caption","text":"Current workspace: App · /w/app","tone":"secondary","type":"text"},{"children":[{"detail":"1 of 1 verified · 100%","label":"Overall completion","maximum":1,"minimum":0,"tone":"success","type":"progress","value":1},{"metrics":[{"detail":"of 1 gates","label":"Verified","systemImageName":"checkmark.circle","tone":"success","value":"1"},{"detail":"nothing left","label":"Remaining","systemImageName":"circle","tone":"success","value":"0"},{"detail":"1 strict","label":"Pipelines","systemImageName":"list.bullet.clipboard","tone":"neutral","value":"1"},{"detail":"0 verified","label":"Plan leaves","systemImageName":"point.3.connected.trianglepath.dotted","tone":"neutral","value":"0"}],"type":"metricGrid"}],"subtitle":"App · 1 pipeline","systemImageName":"checkmark.seal","title":"All gates verified","type":"section"},)"
                       R"J({"children":[{"items":[{"detail":"All workspaces · Coverage · 5 bounded omission(s). 5 ledger at /home/tester/w/.stelko/a","metadata":"coverage counters + strict-status availability","systemImageName":"exclamationmark.triangle","title":"Incomplete coverage","tone":"warning","value":"Partial"}],"showsColumnHeader":false,"type":"list"}],"subtitle":"1 highest-priority item","systemImageName":"exclamationmark.bubble","title":"Needs attention","type":"section"},)J"
                       R"({"id":"search","placeholder":"Pipeline name, ID, or directory","type":"searchField","value":"  ZZZ"},{"children":[)" +
                       headerTable("", kRecentSort, "abandoned") +
                       R"J(,{"kind":"empty","message":"No pipeline name, ID, workspace, or directory contains “zzz”.","systemImageName":"line.3.horizontal.decrease.circle","title":"No matching pipelines","type":"state"}],"subtitle":"Search is active · 0 matches","systemImageName":"line.3.horizontal.decrease.circle","title":"Pipelines","type":"section"},{"children":[{"items":[{"detail":"~/w/.stelko/a · n1 · n2 · n3","systemImageName":"shield.lefthalf.filled","title":"5 ledger omitted","tone":"warning","value":"Limited"}],"showsColumnHeader":false,"type":"list"}],"subtitle":"5 bounded omission(s)","systemImageName":"shield.lefthalf.filled","title":"Coverage","type":"section"},)J" +
                       kFooter + R"(],"direction":"vertical","type":"stack"})"}),
    [](const auto& param) { return std::string(param.param.name); });

// Rows check precedence: metadata-incomplete beats abandoned gates (first row has 3 abandoned),
// abandoned beats verified, and with nothing remaining a non-strict set reads "Verification
// incomplete" rather than verified; remaining counts pluralise.
TEST(StatusBadges, FirstMatchingRuleWins) {
  struct Case {
    std::int64_t remaining, abandoned;
    bool metadataIncomplete, allStrict;
    StatusBadge expected;
  };
  for (const Case& c : {
           Case{0, 3, true, true, {"Metadata incomplete", "warning", "questionmark.diamond"}},
           Case{0, 1, false, true, {"Handoff required", "error", "exclamationmark.octagon"}},
           Case{0, 0, false, true, {"All gates verified", "success", "checkmark.seal"}},
           Case{1, 0, false, true, {"1 gate remaining", "warning", "checklist.unchecked"}},
           Case{4, 0, false, true, {"4 gates remaining", "warning", "checklist.unchecked"}},
           Case{0, 0, false, false, {"Verification incomplete", "warning", "doc.text"}},
       }) {
    // Arguments: remaining, abandoned, metadataIncomplete, allStrict.
    EXPECT_EQ(statusBadge(c.remaining, c.abandoned, c.metadataIncomplete, c.allStrict), c.expected);
  }
}

// GateTotals reads as verified, remaining, abandoned: {4,3,1} shows "4/8" since 4+3+1=8.
// Non-strict always reads "Fallback"; any abandoned reads "Handoff"; diagnostics turn "Complete"
// into "Review". Plan text sums the five leaf counts ({1,1,0,1,0} gives "3 leaves"), omits leaves
// when the sum is zero, does not singularise "leaves", but does singularise "ledger".
TEST(PipelineRows, StatusAndPlanTexts) {
  struct Case {
    GateTotals gates;
    bool strict;
    bool diagnostics;
    LeafTotals leaves;
    std::int64_t ledgers;
    const char* status;
    const char* plan;
  };
  for (const Case& c : {
           Case{{0, 1, 0}, false, false, {}, 2, "Fallback \u00b7 0/1", "2 ledgers"},
           Case{{4, 3, 1}, true, false, {1, 1, 0, 1, 0}, 1, "Handoff \u00b7 4/8", "3 leaves \u00b7 1 ledger"},
           Case{{4, 3, 0}, true, false, {1, 0, 0, 0, 0}, 1, "3 left \u00b7 4/7", "1 leaves \u00b7 1 ledger"},
           Case{{4, 0, 0}, true, false, {}, 0, "Complete \u00b7 4/4", "0 ledgers"},
           Case{{4, 0, 0}, true, true, {}, 1, "Review \u00b7 4/4", "1 ledger"},
           Case{{0, 0, 0}, true, false, {}, 1, "Complete \u00b7 0/0", "1 ledger"},
       }) {
    ScopeProgress s = pipeline("/w", "p", c.gates, c.strict);
    // Any diagnostics entry is enough to switch a complete row to "Review".
    if (c.diagnostics) s.diagnostics = {"bad row"};
    s.leaves = c.leaves;
    s.ledgerCount = c.ledgers;
    EXPECT_EQ(pipelineStatusText(s), c.status);
    EXPECT_EQ(pipelinePlanText(s), c.plan);
  }
}

// Only lowercase "legacy" gets the special name; "-", "_" and "." split words and runs of them
// collapse; some words get fixed casing (API, UI, macOS, iOS, CLI), others become capitalised with
// the rest lowered ("wORK" to "Work"); an id of separators only is returned unchanged.
TEST(PipelineRows, DisplayNames) {
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"legacy", "Legacy gates"}, {"Legacy", "Legacy"}, {"agent-api_v2.ui", "Agent API V2 UI"},
           {"my--macos-app", "My macOS App"}, {"---", "---"}, {"IOS-cli", "iOS CLI"}, {"wORK", "Work"}}) {
    EXPECT_EQ(scopeDisplayName(id), name) << id;
  }
}

// Formatting follows the process time zone, so the test flips TZ mid-test; TearDown restores it.
TEST_F(PanelTest, DatesAndAges) {
  EXPECT_EQ(formattedDate(kNow, DatePattern::MonthDay), "Mar 5");
  EXPECT_EQ(formattedDate(kNow, DatePattern::MonthDayYear), "Mar 5, 2026");
  ::setenv("TZ", "America/New_York", 1);  // 07:00 the same day, the zone's own date
  ::tzset();
  // Eight hours before kNow is still the previous day in that zone, so the zone's date, not UTC's,
  // is shown.
  EXPECT_EQ(formattedDate(kNow - seconds(8 * 3600), DatePattern::MonthDay), "Mar 4");
  // Future times and ages under a minute read "now"; minutes and hours are floored (90 s is 1m,
  // 7199 s is 1h), and three days read in days.
  for (const auto& [ago, shown] : std::vector<std::pair<std::int64_t, std::string>>{
           {-5, "updated now"}, {59, "updated now"}, {90, "updated 1m ago"}, {3599, "updated 59m ago"},
           {7199, "updated 1h ago"}, {3 * 86400, "updated 3d ago"}}) {
    EXPECT_EQ(relativeUpdatedText(kNow - seconds(ago), kNow), shown) << ago;
  }
}

// Keys "scope.<index>" mirror selectPipelines' keys; entries point into scopes, which outlives
// them here.
std::vector<std::string> sortedScopes(const std::vector<ScopeProgress>& scopes, std::string_view sort) {
  std::vector<PipelineEntry> entries;
  for (std::size_t i = 0; i < scopes.size(); ++i) entries.push_back({"scope." + std::to_string(i), &scopes[i]});
  sortPipelineEntries(entries, sort);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + ":" + e.scope->scope);
  return out;
}

// Fractions are alpha 5/10, middle 10/10, zulu 0/10; plan order follows verified leaves (zulu 0,
// middle 3, alpha 8); "recent" puts zulu (100 s ago) first. An empty sort keeps incoming order.
TEST(PipelineOrders, EachSortWithItsTieChain) {
  ScopeProgress alpha = pipeline("/w", "alpha", {5, 5, 0});
  alpha.leaves.verified = 8;
  alpha.ledgerCount = 2;
  alpha.updatedAt = kNow - seconds(300);
  ScopeProgress middle = pipeline("/w", "middle", {10, 0, 0});
  middle.leaves.verified = 3;
  middle.ledgerCount = 2;
  middle.updatedAt = kNow - seconds(200);
  ScopeProgress zulu = pipeline("/w", "zulu", {0, 10, 0});
  zulu.updatedAt = kNow - seconds(100);
  const std::vector<ScopeProgress> three = {middle, zulu, alpha};
  using V = std::vector<std::string>;
  const V a{"scope.2:alpha"}, m{"scope.0:middle"}, z{"scope.1:zulu"};
  const auto join = [](std::initializer_list<V> parts) {
    V out;
    for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(sortedScopes(three, "progress"), join({z, a, m}));
  EXPECT_EQ(sortedScopes(three, "progress-desc"), join({m, a, z}));
  EXPECT_EQ(sortedScopes(three, "plan"), join({z, m, a}));
  EXPECT_EQ(sortedScopes(three, "plan-desc"), join({a, m, z}));
  EXPECT_EQ(sortedScopes(three, "name"), join({a, m, z}));
  EXPECT_EQ(sortedScopes(three, "name-desc"), join({z, m, a}));
  EXPECT_EQ(sortedScopes(three, "recent"), join({z, m, a}));
  EXPECT_EQ(sortedScopes(three, "oldest"), join({a, m, z}));
  EXPECT_EQ(sortedScopes(three, ""), join({m, z, a}));

  // Ties: equal fractions and undated pipelines fall back to the name;
  // names equal but for case go by the id in plain order (capitals first)
  // in both name directions; the same id keeps its incoming order.
  const std::vector<ScopeProgress> ties = {pipeline("/w", "beta", {2, 2, 0}), pipeline("/w", "Alpha", {1, 1, 0}),
                                           pipeline("/w", "alpha", {0, 0, 0}), pipeline("/x", "beta", {1, 1, 0})};
  // beta, Alpha and the other beta are all at one half, so they go by name; alpha has no gates and
  // ranks after them, like a complete pipeline, and first in descending order.
  EXPECT_EQ(sortedScopes(ties, "progress"), (V{"scope.1:Alpha", "scope.0:beta", "scope.3:beta", "scope.2:alpha"}));
  EXPECT_EQ(sortedScopes(ties, "progress-desc"), (V{"scope.2:alpha", "scope.1:Alpha", "scope.0:beta", "scope.3:beta"}));
  EXPECT_EQ(sortedScopes(ties, "name-desc"), (V{"scope.0:beta", "scope.3:beta", "scope.1:Alpha", "scope.2:alpha"}));
  // All four are undated, so the name decides, and "Alpha" precedes "alpha" by the plain id order.
  EXPECT_EQ(sortedScopes(ties, "recent"), (V{"scope.1:Alpha", "scope.2:alpha", "scope.0:beta", "scope.3:beta"}));
  std::vector<ScopeProgress> dated = ties;
  dated[3].updatedAt = kNow;
  // The one dated pipeline comes before every undated one in oldest-first order.
  EXPECT_EQ(sortedScopes(dated, "oldest").front(), "scope.3:beta");
  // "legacy" sorts as "Legacy gates".
  EXPECT_EQ(sortedScopes(std::vector{pipeline("/w", "legacy", {}), pipeline("/w", "lz", {}), pipeline("/w", "leg", {})},
                         "name"),
            (V{"scope.2:leg", "scope.0:legacy", "scope.1:lz"}));
}

// Kinds are ordered by their label text alphabetically, not by enumerator, then by source string
// ("/a" before "/b").
TEST(CoverageOrder, KindLabelThenSource) {
  std::vector<CoverageIssue> issues = {{CoverageKind::Workspace, "a", 1, {}}, {CoverageKind::Ledger, "/b", 1, {}},
                                       {CoverageKind::Timeout, "a", 1, {}},   {CoverageKind::Ledger, "/a", 1, {}},
                                       {CoverageKind::Entry, "z", 1, {}},     {CoverageKind::GateDetail, "a", 1, {}}};
  sortCoverageIssues(issues);
  std::vector<std::string> order;
  for (const auto& i : issues) order.push_back(std::string(coverageKindLabel(i.kind)) + "@" + i.source);
  EXPECT_EQ(order, (std::vector<std::string>{"entry@z", "gate detail@a", "ledger@/a", "ledger@/b", "timeout@a",
                                             "workspace@a"}));
}

// currentRoot is the deepest pipeline root containing the workspace directory by whole path
// components: "/w/sub/x" gives "/w/sub", "/w/subx" only "/w", and "/" or no directory gives none.
TEST(PipelineSelectionRules, CurrentRootScopeModeSearchAndFilter) {
  const std::vector<ScopeProgress> scopes = {pipeline("/w", "top", {0, 1, 0}), pipeline("/w/sub", "agent-api", {1, 0, 2}),
                                             pipeline("/w/sub", "bound", {0, 0, 0}), pipeline("/w/sub", "free", {0, 0, 0})};
  std::vector<ScopeProgress> withSessions = scopes;
  withSessions[2].boundSessionID = "s3";
  withSessions[3].boundSessionID = "s1";
  const auto root = [&](std::optional<std::string> dir) {
    return selectPipelines(scopes, {}, CurrentWorkspace{"i", "n", std::move(dir), {}}).currentRoot;
  };
  EXPECT_EQ(root("/w/sub/x"), "/w/sub");
  EXPECT_EQ(root("/w/subx"), "/w");
  EXPECT_EQ(root("/"), std::nullopt);
  EXPECT_EQ(root(std::nullopt), std::nullopt);

  const auto shown = [](const PipelineSelection& s) {
    std::vector<std::string> keys;
    for (const auto& e : s.shown) keys.push_back(e.key);
    return keys;
  };
  using V = std::vector<std::string>;
  ViewState current;
  current.scopeMode = "current";
  current.sort = "none";
  // With sessions s1 and s2, scope.2 (bound to s3) is dropped, scope.3 (bound to s1) and unbound
  // scope.1 stay; scope.0 lies outside "/w/sub".
  EXPECT_EQ(shown(selectPipelines(withSessions, current, CurrentWorkspace{"i", "n", "/w/sub", {"s1", "s2"}})),
            (V{"scope.1", "scope.3"}));
  // With no sessions known, bound pipelines under the root are all admitted.
  EXPECT_EQ(shown(selectPipelines(withSessions, current, CurrentWorkspace{"i", "n", "/w/sub", {}})),
            (V{"scope.1", "scope.2", "scope.3"}));
  // Current mode with no workspace, or one with no matching root, admits nothing.
  EXPECT_TRUE(selectPipelines(scopes, current, std::nullopt).visibleScopes.empty());
  EXPECT_TRUE(selectPipelines(scopes, current, CurrentWorkspace{"i", "n", "/", {}}).visibleScopes.empty());

  ViewState search;
  search.sort = "none";
  // Search is trimmed and case-insensitive; "api" matches only the id "agent-api".
  search.search = " \n API \t";
  EXPECT_EQ(shown(selectPipelines(scopes, search, std::nullopt)), (V{"scope.1"}));
  search.search = "SUB";  // the root and the gates folder are searched too
  EXPECT_EQ(shown(selectPipelines(scopes, search, std::nullopt)), (V{"scope.1", "scope.2", "scope.3"}));

  ViewState filtered;
  filtered.sort = "none";
  filtered.filter = "remaining";
  filtered.inspect = "scope.1";
  // Only scope.0 has a remaining gate; scope.1 has none remaining (two abandoned), so its
  // inspection is dropped because it is not shown.
  const PipelineSelection remaining = selectPipelines(scopes, filtered, std::nullopt);
  EXPECT_EQ(shown(remaining), (V{"scope.0"}));
  EXPECT_EQ(remaining.inspectedKey, std::nullopt);
  EXPECT_EQ(remaining.visibleScopes.size(), 4u);  // the overview ignores search and filter
  filtered.filter = "abandoned";
  // Under the abandoned filter scope.1 is shown, so its inspection survives.
  EXPECT_EQ(selectPipelines(scopes, filtered, std::nullopt).inspectedKey, "scope.1");
  filtered.filter = "other";
  // An unrecognised filter behaves like "all".
  EXPECT_EQ(shown(selectPipelines(scopes, filtered, std::nullopt)).size(), 4u);
}

// Each pipeline root becomes its own section in order of first appearance, so "one" precedes "two"
// though d comes last; only the first section's table gets sort actions and column headers. The
// top badge is "Handoff required" because c has an abandoned gate.
TEST_F(PanelTest, WorkspaceGroupsGetSectionsAndTheFirstOneTheHeader) {
  // Strict pipelines, so that no attention item comes between the sections.
  std::vector<ScopeProgress> scopes = {pipeline("/w/one", "a", {1, 1, 0}, true), pipeline("/w/two", "b", {3, 2, 0}, true),
                                       pipeline("/w/two", "c", {0, 0, 1}, true), pipeline("/w/one", "d", {0, 0, 0}, true)};
  const json::Value all = renderContent(scopes, {}, std::nullopt, {}, kNow, kNow);
  EXPECT_EQ(childTypes(all), (std::vector<std::string>{"section:Handoff required", "searchField", "section:one",
                                                       "section:two", "section:Coverage", "text"}));
  EXPECT_EQ(child(all, 0).find("subtitle")->asString(), "2 workspaces \u00b7 4 pipelines");
  // one: a verified 1 of 1 plus d with no gates gives 1/2; two: b 3 of 5 plus c's abandoned gate
  // gives 3/6.
  EXPECT_EQ(child(all, 2).find("subtitle")->asString(), "/w/one \u00b7 2 pipelines \u00b7 1/2 gates");
  EXPECT_EQ(child(all, 3).find("subtitle")->asString(), "/w/two \u00b7 2 pipelines \u00b7 3/6 gates \u00b7 1 abandoned");
  EXPECT_NE(child(child(all, 2), 0).find("headerActions"), nullptr);
  EXPECT_EQ(child(child(all, 3), 0).find("headerActions"), nullptr);
  EXPECT_FALSE(child(child(all, 3), 0).find("showsColumnHeader")->asBool());

  ViewState view;
  view.search = "two";
  // Searching "two" leaves one group, which becomes first and so takes the header; the tree is
  // overview, search, section, coverage, footer.
  const json::Value second = renderContent(scopes, view, std::nullopt, {}, kNow, kNow);
  EXPECT_EQ(childTypes(second)[2], "section:two");
  EXPECT_EQ(child(second, 2).find("systemImageName")->asString(), "folder");
  EXPECT_NE(child(child(second, 2), 0).find("headerActions"), nullptr);
  EXPECT_EQ(childTypes(second).size(), 5u);
}

// Sorted by name, inspecting b splits the table: rows a and b (expanded), b's detail section, then
// the rest in a headerless list.
TEST_F(PanelTest, AnInspectedRowSplitsItsTableAroundTheDetail) {
  std::vector<ScopeProgress> scopes = {pipeline("/w", "a", {}, true), pipeline("/w", "b", {}, true),
                                       pipeline("/w", "c", {}, true)};
  ViewState view;
  view.sort = "name";
  view.inspect = "scope.1";
  const json::Value tree = renderContent(scopes, view, std::nullopt, {}, kNow, kNow);
  const json::Value& section = child(tree, 2);
  EXPECT_EQ(childTypes(section), (std::vector<std::string>{"list", "section:B", "list"}));
  const auto& rows = child(section, 0).find("items")->asArray();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].find("actionID")->asString(), "inspect.scope.1");
  EXPECT_TRUE(rows[1].find("isExpanded")->asBool());
  EXPECT_EQ(child(section, 2).find("headerActions"), nullptr);
  EXPECT_FALSE(child(section, 2).find("showsColumnHeader")->asBool());
  // A strict pipeline with no gates counts as all verified.
  EXPECT_EQ(child(section, 1).find("subtitle")->asString(), "Pipeline ID b \u00b7 All gates verified");

  // Inspecting the last row leaves nothing to follow the detail; an unknown key renders one plain
  // list.
  view.inspect = "scope.2";
  EXPECT_EQ(childTypes(child(renderContent(scopes, view, std::nullopt, {}, kNow, kNow), 2)),
            (std::vector<std::string>{"list", "section:C"}));
  view.inspect = "scope.3";
  EXPECT_EQ(childTypes(child(renderContent(scopes, view, std::nullopt, {}, kNow, kNow), 2)),
            (std::vector<std::string>{"list"}));
}

// Without a directory only the caption appears, in warning tone; a directory under no pipeline
// root still gets the scope choice but a warning; inside a root the tone is secondary and the path
// is shortened against HOME.
TEST_F(PanelTest, CurrentWorkspaceCaptionTones) {
  const std::vector<ScopeProgress> scopes = {pipeline("/home/tester/app", "p", {})};
  struct Case {
    CurrentWorkspace workspace;
    std::size_t controls;  // the scope choice and the caption
    std::string caption;
    std::string tone;
  };
  for (const Case& c : {Case{{"i", "App", std::nullopt, {}}, 1, "Current workspace: App \u00b7 directory unavailable", "warning"},
                        Case{{"i", "App", "/srv/x", {}}, 2, "Current workspace: App \u00b7 /srv/x", "warning"},
                        Case{{"i", "App", "/home/tester/app/src", {}}, 2, "Current workspace: App \u00b7 ~/app/src", "secondary"}}) {
    const json::Value tree = renderContent(scopes, {}, c.workspace, {}, kNow, kNow);
    // The caption is always the last of the controls.
    const json::Value& caption = child(tree, c.controls - 1);
    EXPECT_EQ(caption.find("text")->asString(), c.caption);
    EXPECT_EQ(caption.find("tone")->asString(), c.tone);
    EXPECT_EQ(child(tree, 0).find("type")->asString(), c.controls == 2 ? "segmentedChoice" : "text");
  }
}

// All five pipelines are strict and complete, so each case hides them through a different rule,
// and the message names that rule; with sessions the current-mode message mentions session
// binding. The pipelines section is third from the end, before coverage and footer, and its table
// still echoes the filter.
TEST_F(PanelTest, EmptyStatesNameWhatHidTheirPipelines) {
  const std::vector<ScopeProgress> five(5, pipeline("/w", "p", {1, 0, 0}, true));
  struct Case {
    std::string scopeMode, filter;
    std::optional<CurrentWorkspace> workspace;
    std::string subtitle, message;
  };
  for (const Case& c : {
           Case{"all", "abandoned", std::nullopt, "Abandoned filter is active \u00b7 0 match",
                "None of the 5 discovered pipelines are abandoned."},
           Case{"all", "remaining", std::nullopt, "Remaining filter is active \u00b7 0 match",
                "All 5 discovered pipelines have met their gates."},
           Case{"current", "abandoned", std::nullopt, "Current workspace filter is active \u00b7 0 matches",
                "No Stelko ledger was found for the selected workspace."},
           Case{"current", "all", CurrentWorkspace{"i", "Beta", "/x", {"s"}},
                "Current workspace filter is active \u00b7 0 matches",
                "No unbound Stelko pipeline or pipeline bound to an agent session associated with Beta was found. "
                "Switch to All for ledgers bound elsewhere."},
           Case{"current", "all", CurrentWorkspace{"i", "Beta", "/x", {}},
                "Current workspace filter is active \u00b7 0 matches", "No Stelko ledger was found for Beta."},
       }) {
    ViewState view;
    view.scopeMode = c.scopeMode;
    view.filter = c.filter;
    const json::Value tree = renderContent(five, view, c.workspace, {}, kNow, kNow);
    const auto& children = tree.find("children")->asArray();
    const json::Value& section = children[children.size() - 3];
    EXPECT_EQ(section.find("subtitle")->asString(), c.subtitle);
    EXPECT_EQ(child(section, 1).find("message")->asString(), c.message);
    EXPECT_EQ(child(section, 0).find("headerFilter")->find("value")->asString(), c.filter);
  }
}

// Each pipeline has its own root, hence its own section: overview, search and 230 sections plus
// coverage and footer would be 234 children. Children are cut at 218 (216 sections), and the 14
// dropped sections are disclosed as panel-node omissions.
TEST_F(PanelTest, NodeCapAndCoverageOverflowAreDisclosed) {
  std::vector<ScopeProgress> scopes;
  for (int i = 0; i < 230; ++i) scopes.push_back(pipeline("/w/r" + std::to_string(i), "p", {1, 0, 0}, true));
  const json::Value capped = renderContent(scopes, {}, std::nullopt, {}, kNow, kNow);
  const auto& children = capped.find("children")->asArray();
  ASSERT_EQ(children.size(), 220u);
  const std::string coverage = wire(children[218]);
  EXPECT_NE(coverage.find(R"("detail":"render tree · nodes beyond 218")"), std::string::npos) << coverage;
  EXPECT_NE(coverage.find(R"("title":"14 panel node omitted")"), std::string::npos);
  EXPECT_NE(coverage.find(R"J("subtitle":"14 bounded omission(s)")J"), std::string::npos);
  // 2 + 216 + coverage + footer is exactly 220, so nothing is dropped or disclosed.
  scopes.resize(216);  // overview, search field and 216 sections: exactly at the cap
  EXPECT_EQ(renderContent(scopes, {}, std::nullopt, {}, kNow, kNow).find("children")->asArray().size(), 220u);
  EXPECT_EQ(wire(renderContent(scopes, {}, std::nullopt, {}, kNow, kNow)).find("render tree"), std::string::npos);

  // Ten issues are listed one by one and the rest share a trailing row, singular for one source;
  // every issue counts 2, so the subtitle totals 2 per issue.
  for (const auto& [count, more] : std::vector<std::pair<int, std::string>>{{11, "1 more bounded omission source"},
                                                                            {12, "2 more bounded omission sources"}}) {
    std::vector<CoverageIssue> issues;
    for (int i = 0; i < count; ++i) issues.push_back({CoverageKind::Entry, "s" + std::to_string(i), 2, {}});
    // With no pipelines the coverage section is still second from the end, before the footer.
    const json::Value tree = renderContent({}, {}, std::nullopt, issues, kNow, kNow);
    const auto& sections = tree.find("children")->asArray();
    const json::Value& section = sections[sections.size() - 2];
    EXPECT_EQ(section.find("subtitle")->asString(), std::to_string(2 * count) + " bounded omission(s)");
    const auto& rows = child(section, 0).find("items")->asArray();
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[10].find("title")->asString(), more);
    EXPECT_EQ(rows[10].find("systemImageName")->asString(), "ellipsis.circle");
  }
}

// 5000 unmet gates with 800-byte titles and long ledger names would far exceed one message line;
// the encoded response must still fit the server's default input line limit, so the gate listing
// is cut by a budget, its last row counts the rest, and coverage reports the same number as
// gate-detail omissions.
TEST_F(PanelTest, AHugeChecklistStaysWithinTheHostFrameAndIsDisclosed) {
  // Rows near their largest: titles of four-byte scalars past the clip and
  // long ledger names.
  ScopeProgress huge = pipeline("/home/tester/w", "huge", {0, 5000, 0});
  std::string title;
  for (int i = 0; i < 200; ++i) title += "\U0001F600";
  const std::string ledger = "GATES-" + std::string(200, 'x') + ".md";
  for (int j = 1; j <= 5000; ++j) {
    GateItem gate;
    gate.id = "G" + std::to_string(j);
    gate.title = title;
    gate.ledger = ledger;
    gate.ledgerPath = huge.gateDirectory + "/" + ledger;
    gate.state = GateState::Unmet;
    huge.gateItems.push_back(std::move(gate));
  }
  ViewState view;
  view.inspect = "scope.0";
  view.gateList = "all";
  const json::Value tree = renderContent({huge}, view, std::nullopt, {}, kNow, kNow);
  const auto line = plugins::encodeMessageLine(
      plugins::pluginJSONRPCResponse(json::Value::integer(1), json::Value::object({{"content", tree}})));
  ASSERT_TRUE(line);
  EXPECT_LE(line->size(), plugins::PluginNDJSONServer::defaultMaximumInputLineBytes);

  const auto& children = tree.find("children")->asArray();
  // The detail is the second child of the pipelines section (list, then detail); its last child is
  // the gate list.
  const json::Value& detail = child(children[children.size() - 3], 1);
  const auto& rows = detail.find("children")->asArray().back().find("items")->asArray();
  // The final row is the "more gates not shown" summary, not a gate.
  const std::size_t listed = rows.size() - 1;
  const std::string unlisted = std::to_string(5000 - listed);
  EXPECT_GT(listed, 100u);
  EXPECT_EQ(rows.back().find("title")->asString(), unlisted + " more gates not shown");
  const std::string coverage = wire(children[children.size() - 2]);
  EXPECT_NE(coverage.find(R"("title":")" + unlisted + R"( gate detail omitted")"), std::string::npos) << coverage;
  EXPECT_NE(coverage.find(R"("detail":"~/w/.stelko/huge · gate listing budget")"), std::string::npos) << coverage;
}

}  // namespace
}  // namespace orvex::progress
