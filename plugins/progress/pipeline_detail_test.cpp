/*
 * Tests the gate checklist and the pipeline detail section by comparing node types, row actions
 * and canonical JSON text. The tests cover list filtering and fallback, the split of the list
 * around an inspected gate, the row byte budget, empty lists, and one full section matched byte
 * for byte. A fixture fixes the time zone and home directory, so dates and abbreviated paths come
 * out the same on every run. Small helpers build gate items and reduce node trees to comparable
 * strings.
 */
#include "plugins/progress/pipeline_detail.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/kit/envelope.h"

namespace orvex::progress {
namespace {

using std::chrono::seconds;

const Date kToday = Date{seconds(1'772'712'000)};  // 2026-03-05T12:00:00Z

// Canonical text has its keys in sorted order, which is the order the expected JSON literals below
// are written in.
std::string json(const json::Value& v) { return *plugins::pluginCanonicalJSON(v); }

// Reads each node's "type" string, giving a short picture of a checklist's shape.
std::vector<std::string> types(const json::Array& nodes) {
  std::vector<std::string> out;
  for (const json::Value& n : nodes) out.push_back(n.find("type")->asString());
  return out;
}

// Each row's action, "*" marking the expanded one; a row without an action
// (the "more" row) by its title.
std::vector<std::string> rowActions(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& row : list.find("items")->asArray()) {
    const json::Value* action = row.find("actionID");
    if (action == nullptr) {
      out.push_back(row.find("title")->asString());
      continue;
    }
    // The asterisk marks the row whose "isExpanded" is true.
    out.push_back(action->asString() + (row.find("isExpanded")->asBool() ? "*" : ""));
  }
  return out;
}

// Builds a gate in the given state with only an ID, a title, a ledger name and a path. The path
// lies under the fixture's home, so abbreviation yields "~/w/.stelko/p/GATES.md".
GateItem item(std::string id, GateState state) {
  GateItem g;
  g.id = id;
  g.title = "Gate " + id;
  g.ledger = "GATES.md";
  g.ledgerPath = "/home/tester/w/.stelko/p/GATES.md";
  g.state = state;
  return g;
}

class DetailTest : public ::testing::Test {
 protected:
  // UTC fixes the formatted dates and HOME fixes the "~" prefix. `tzset` makes the C library apply
  // the new TZ value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::setenv("HOME", "/home/tester", 1);
    ::tzset();
  }
};

// Three gates, one each of Met, Unmet and Abandoned, are checked under several list choices and
// inspected keys.
TEST_F(DetailTest, GateListsPickTheirGatesAndSplitAroundTheInspectedOne) {
  const std::vector<GateItem> gates = {item("G1", GateState::Met), item("G2", GateState::Unmet),
                                       item("G3", GateState::Abandoned)};
  struct Case {
    const char* gateList;
    const char* gateInspect;
    std::vector<std::string> nodeTypes;
    std::vector<std::string> firstRows;
    std::string effective;
  };
  for (const Case& c : {
           // "done" and "" are unknown choices and fall back to "remaining", which lists only G2.
           // In the second case the inspected G1 is Met, so it is unlisted and gets no section.
           Case{"done", "none", {"divider", "text", "text", "select", "list"}, {"inspect-gate.gate.scope.1.1"}, "remaining"},
           Case{"", "gate.scope.1.0", {"divider", "text", "text", "select", "list"}, {"inspect-gate.gate.scope.1.1"}, "remaining"},
           Case{"all", "none", {"divider", "text", "text", "select", "list"},
                {"inspect-gate.gate.scope.1.0", "inspect-gate.gate.scope.1.1", "inspect-gate.gate.scope.1.2"}, "all"},
           Case{"all", "gate.scope.1.0", {"divider", "text", "text", "select", "list", "section", "list"},
                {"inspect-gate.gate.scope.1.0*"}, "all"},
           Case{"all", "gate.scope.1.2", {"divider", "text", "text", "select", "list", "section"},
                {"inspect-gate.gate.scope.1.0", "inspect-gate.gate.scope.1.1", "inspect-gate.gate.scope.1.2*"}, "all"},
           Case{"completed", "none", {"divider", "text", "text", "select", "list"}, {"inspect-gate.gate.scope.1.0"}, "completed"},
       }) {
    // The counts 1, 1 and 2 need not match the items; they drive only the labels and the caption.
    const json::Array nodes = gateListing(gates, "scope.1", c.gateList, c.gateInspect, 1, 1, 2);
    EXPECT_EQ(types(nodes), c.nodeTypes) << c.gateList << " " << c.gateInspect;
    EXPECT_EQ(rowActions(nodes[4]), c.firstRows) << c.gateList << " " << c.gateInspect;
    // The select's value is the effective list, not the raw choice, so "done" reads back as
    // "remaining".
    EXPECT_EQ(nodes[3].find("value")->asString(), c.effective);
  }
  // With G1 inspected under "all", G1 ends the first list, the section follows at index 5, and G2
  // and G3 form the second list at index 6.
  const json::Array headed = gateListing(gates, "scope.1", "all", "gate.scope.1.0", 1, 1, 2);
  // The caption includes "2 abandoned" because the abandoned argument is at least 1, and it is
  // warning-toned because unmet is 1.
  EXPECT_EQ(json(headed[2]), R"J({"style":"caption","text":"1 still to do · 1 verified · 2 abandoned","tone":"warning","type":"text"})J");
  EXPECT_EQ(json(headed[3]),
            R"J({"id":"gate-list","label":"View","options":[{"label":"Still to do (1)","value":"remaining"},{"label":"Completed (1)","value":"completed"},{"label":"Abandoned (2)","value":"abandoned"},{"label":"All (4)","value":"all"}],"type":"select","value":"all"})J");
  EXPECT_EQ(rowActions(headed[6]), (std::vector<std::string>{"inspect-gate.gate.scope.1.1", "inspect-gate.gate.scope.1.2"}));
}

// Budgets are set to exact sums of real row sizes, so each case lands on or just past a row
// boundary.
TEST_F(DetailTest, RowBudgetListsAPrefixOfTheGatesAndSumsUpTheRest) {
  const std::vector<GateItem> gates = {item("G1", GateState::Unmet), item("G2", GateState::Met),
                                       item("G3", GateState::Unmet), item("G4", GateState::Unmet)};
  // The serialised size of every row when nothing is cut, in listing order.
  const auto rowSizes = [&](const char* gateInspect) {
    std::vector<std::size_t> sizes;
    // An unbounded budget lists every row. The sizes are taken per inspected key because an
    // expanded row serialises differently.
    const GateChecklist whole = gateChecklist(gates, "scope.0", "all", gateInspect, 1, 3, 0, SIZE_MAX);
    for (const json::Value& node : whole.nodes) {
      if (node.find("type")->asString() != "list") continue;
      for (const json::Value& row : node.find("items")->asArray()) sizes.push_back(json::serialize(row).size());
    }
    return sizes;
  };
  // Sums the sizes of the first n rows, the budget at which exactly n rows fit.
  const auto firstRows = [](const std::vector<std::size_t>& sizes, std::size_t n) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += sizes[i];
    return sum;
  };
  struct Case {
    const char* gateInspect;
    std::size_t rowsInBudget;
    bool oneByteShort;  // the budget one byte below those rows' size
    std::vector<std::string> nodeTypes;
    std::vector<std::vector<std::string>> lists;
    std::int64_t unlisted;
  };
  const std::vector<std::string> listOnly = {"divider", "text", "text", "select", "list"};
  for (const Case& c : {
           // An exact budget lists all four rows; one byte short cuts only G4, which becomes "1
           // more gate not shown".
           Case{"none", 4, false, listOnly,
                {{"inspect-gate.gate.scope.0.0", "inspect-gate.gate.scope.0.1", "inspect-gate.gate.scope.0.2",
                  "inspect-gate.gate.scope.0.3"}},
                0},
           Case{"none", 4, true, listOnly,
                {{"inspect-gate.gate.scope.0.0", "inspect-gate.gate.scope.0.1", "inspect-gate.gate.scope.0.2",
                  "1 more gate not shown"}},
                1},
           Case{"none", 2, false, listOnly,
                {{"inspect-gate.gate.scope.0.0", "inspect-gate.gate.scope.0.1", "2 more gates not shown"}}, 2},
           Case{"none", 0, false, listOnly, {{"4 more gates not shown"}}, 4},
           Case{"gate.scope.0.1", 2, false, {"divider", "text", "text", "select", "list", "section", "list"},
                {{"inspect-gate.gate.scope.0.0", "inspect-gate.gate.scope.0.1*"}, {"2 more gates not shown"}}, 2},
           Case{"gate.scope.0.1", 2, true, listOnly, {{"inspect-gate.gate.scope.0.0", "3 more gates not shown"}}, 3},
       }) {
    // For example, two rows sized a and b give a budget of a + b, or a + b − 1 in a one-byte-short
    // case.
    const std::size_t budget = firstRows(rowSizes(c.gateInspect), c.rowsInBudget) - (c.oneByteShort ? 1 : 0);
    const GateChecklist checklist = gateChecklist(gates, "scope.0", "all", c.gateInspect, 1, 3, 0, budget);
    const std::string label = std::string(c.gateInspect) + " " + std::to_string(budget);
    EXPECT_EQ(types(checklist.nodes), c.nodeTypes) << label;
    std::vector<std::vector<std::string>> lists;
    for (const json::Value& node : checklist.nodes) {
      if (node.find("type")->asString() == "list") lists.push_back(rowActions(node));
    }
    EXPECT_EQ(lists, c.lists) << label;
    EXPECT_EQ(checklist.unlistedGates, c.unlisted) << label;
  }

  // Only the gates of the chosen list count; the summary row is no action.
  const GateChecklist remaining = gateChecklist(gates, "scope.0", "remaining", "none", 1, 3, 0, 0);
  // Under "remaining" only G1, G3 and G4 are listed, so a zero budget counts three. The "more" row
  // carries no action ID or expansion flag.
  EXPECT_EQ(json(remaining.nodes[4]),
            R"J({"items":[{"detail":"Additional gates are hidden to keep this answer within the host's message limit. Reveal gate files to read them all.","systemImageName":"ellipsis.circle","title":"3 more gates not shown","tone":"secondary","value":"More"}],"type":"list"})J");
}

// Covers the empty state of a list and the full inspection of an abandoned gate.
TEST_F(DetailTest, EmptyGateListsAndTheInspection) {
  const std::vector<GateItem> allMet = {item("G1", GateState::Met)};
  // The only gate is Met, so "remaining" lists nothing and the empty state with that list's title
  // is the last node.
  const json::Array nodes = gateListing(allMet, "scope.0", "remaining", "none", 1, 0, 0);
  EXPECT_EQ(json(nodes.back()),
            R"J({"kind":"empty","message":"Choose another gate view to inspect this pipeline.","systemImageName":"checklist","title":"Nothing left to do","type":"state"})J");
  // The caption is success-toned because the unmet argument is zero.
  EXPECT_EQ(nodes[2].find("tone")->asString(), "success");

  const json::Array abandoned =
      gateListing({item("G9", GateState::Abandoned)}, "scope.0", "abandoned", "gate.scope.0.0", 0, 0, 1);
  // The section follows the list at index 5. Its Status row is error-toned, and every absent
  // optional shows its fallback text.
  EXPECT_EQ(json(abandoned[5]),
            R"J({"children":[{"rows":[{"label":"Status","tone":"error","value":"Abandoned"},{"label":"Gate ID","value":"G9"},{"label":"Ledger","systemImageName":"doc.text","value":"~/w/.stelko/p/GATES.md"},{"label":"CHECK","value":"No CHECK declared"},{"label":"EXPECT","value":"No EXPECT declared"},{"label":"CWD","value":"Default checker working directory"},{"label":"Evidence","value":"No evidence recorded"},{"label":"Evidence interpretation","value":"Unavailable"}],"type":"keyValueGroup"},{"id":"reveal-ledger.scope.0.0","systemImageName":"finder","title":"Reveal ledger in Finder","type":"button"}],"subtitle":"GATES.md · G9","systemImageName":"doc.text.magnifyingglass","title":"Gate G9","type":"section"})J");
  // The inspected row is marked expanded and shows the Abandoned state's error tone and symbol.
  EXPECT_EQ(json(abandoned[4].find("items")->asArray()[0]),
            R"J({"actionID":"inspect-gate.gate.scope.0.0","detail":"GATES.md · G9","isExpanded":true,"systemImageName":"exclamationmark.octagon","title":"Gate G9","tone":"error","value":"Abandoned"})J");
}

// Matches one complete section for a scope with one met and one unmet gate against its full
// canonical text.
TEST_F(DetailTest, PipelineDetailByteForByte) {
  ScopeProgress s;
  s.workspace = "w";
  s.root = "/home/tester/w";
  s.gateDirectory = "/home/tester/w/.stelko/second";
  s.scope = "second";
  s.gates = {1, 1, 0};
  s.leaves = {1, 1, 0, 1, 0};
  s.ledgerCount = 1;
  s.authoritative = true;
  // 7199 seconds before the test time, just under two hours, is expected to read "updated 1h ago".
  s.updatedAt = kToday - seconds(7199);
  s.gateItems = {item("G1", GateState::Met), item("G2", GateState::Unmet)};
  // Under "remaining", the checklist lists only G2 and the select options carry the scope's gate
  // counts.
  EXPECT_EQ(json(pipelineDetail(s, "scope.1", "remaining", "none", kToday)),
            R"J({"children":[{"style":"headline","text":"1 gate remaining","tone":"warning","type":"text"},)J"
            R"J({"detail":"1 of 2 verified · 50%","label":"Pipeline completion","maximum":2,"minimum":0,"tone":"warning","type":"progress","value":1},)J"
            R"J({"metrics":[{"detail":"of 2 gates","label":"Verified","systemImageName":"checkmark.circle","tone":"success","value":"1"},{"detail":"still to do","label":"Remaining","systemImageName":"circle","tone":"warning","value":"1"},{"detail":"1 verified","label":"Plan leaves","systemImageName":"point.3.connected.trianglepath.dotted","tone":"neutral","value":"3"},{"detail":"ledger file","label":"Gate ledgers","systemImageName":"doc.on.doc","tone":"neutral","value":"1"}],"type":"metricGrid"},)J"
            R"J({"type":"divider"},{"style":"headline","text":"Execution plan","tone":"neutral","type":"text"},)J"
            R"J({"rows":[{"label":"Leaf states","value":"1 verified · 1 in flight · 0 ready · 1 waiting"}],"type":"keyValueGroup"},)J"
            R"J({"type":"divider"},{"style":"headline","text":"Location and verification","tone":"neutral","type":"text"},)J"
            R"J({"rows":[{"label":"Workspace / worktree","systemImageName":"folder","value":"w"},{"label":"Workspace path","systemImageName":"externaldrive","value":"~/w"},{"label":"Gate files","systemImageName":"doc.text","value":"~/w/.stelko/second"},{"label":"Verification source","systemImageName":"checkmark.shield","tone":"success","value":"Strict checker aggregate"},{"label":"Last updated","systemImageName":"clock","value":"Mar 5, 2026 · updated 1h ago"}],"type":"keyValueGroup"},)J"
            R"J({"children":[{"id":"open-workspace.scope.1","systemImageName":"folder","title":"Open workspace folder","type":"button"},{"id":"reveal-gates.scope.1","systemImageName":"doc.text.magnifyingglass","title":"Reveal gate files","type":"button"}],"direction":"horizontal","type":"stack"},)J"
            R"J({"type":"divider"},{"style":"headline","text":"Gate checklist","tone":"neutral","type":"text"},{"style":"caption","text":"1 still to do · 1 verified","tone":"warning","type":"text"},)J"
            R"J({"id":"gate-list","label":"View","options":[{"label":"Still to do (1)","value":"remaining"},{"label":"Completed (1)","value":"completed"},{"label":"Abandoned (0)","value":"abandoned"},{"label":"All (2)","value":"all"}],"type":"select","value":"remaining"},)J"
            R"J({"items":[{"actionID":"inspect-gate.gate.scope.1.1","detail":"GATES.md · G2","isExpanded":false,"systemImageName":"circle","title":"Gate G2","tone":"warning","value":"Runnable, unchecked"}],"type":"list"}],)J"
            R"J("subtitle":"Pipeline ID second · 1 gate remaining","systemImageName":"checklist.unchecked","title":"Second","type":"section"})J");
}

// A scope with no gate items, no leaves, no update time and a non-authoritative source.
TEST_F(DetailTest, PipelineWithoutGatesLeavesOrStrictStatus) {
  ScopeProgress s;
  s.scope = "p";
  s.root = "/srv/p";
  s.gateDirectory = "/srv/p/.stelko/p";
  s.gates = {0, 0, 1};
  s.leaves = {0, 0, 0, 0, 0};
  // One abandoned gate and no met or unmet ones, with the rest of the scope left at its defaults.
  const json::Value detail = pipelineDetail(s, "scope.0", "remaining", "none", kToday);
  const auto& children = detail.find("children")->asArray();
  // Ten fixed children and no checklist nodes, since there are no gate items.
  ASSERT_EQ(children.size(), 10u);  // no checklist without gate items
  // With an abandoned count the gate metrics add an "Abandoned" entry third, giving five metrics
  // in all.
  EXPECT_EQ(children[2].find("metrics")->asArray().size(), 5u);
  EXPECT_EQ(children[2].find("metrics")->asArray()[2].find("label")->asString(), "Abandoned");
  // Zero leaves give the single "Summary ledger only" row.
  EXPECT_EQ(json(children[5]), R"J({"rows":[{"label":"Execution plan","value":"Summary ledger only"}],"type":"keyValueGroup"})J");
  // Without an update time, the verification source is the last location row, and it shows the
  // fallback text in warning tone.
  EXPECT_EQ(json(children[8].find("rows")->asArray().back()),
            R"J({"label":"Verification source","systemImageName":"doc.text","tone":"warning","value":"Fallback ledger marks — never verified"})J");
  // With no gates at all, the completion bar's maximum is clamped to 1.
  s.gates = {0, 0, 0};
  const json::Value empty = pipelineDetail(s, "scope.0", "remaining", "none", kToday);
  EXPECT_EQ(json(empty.find("children")->asArray()[1]),
            R"J({"detail":"0 of 0 verified · 100%","label":"Pipeline completion","maximum":1,"minimum":0,"tone":"warning","type":"progress","value":0})J");
}

}  // namespace
}  // namespace orvex::progress
