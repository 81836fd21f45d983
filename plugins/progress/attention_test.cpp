/*
 * Exercises deriveAttentionItems, semanticEventIntervals and attentionRow on hand-built scopes
 * whose ages are all measured from the fixed collection time kAt. The helpers build an
 * authoritative scope, a gate item, a plan leaf with an optional dispatch record, and a started
 * dispatch record. ids reduces a result to its stable IDs so that order and membership can be
 * compared in one expectation. The tests cover priority across kinds, the cap, conflicts merged
 * per pipeline, launch and stall thresholds, order and duplicates within a kind, and the JSON
 * rows.
 */
#include "plugins/progress/attention.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/kit/envelope.h"

namespace orvex::progress {
namespace {

using std::chrono::seconds;

const Date kAt = Date{seconds(1'772'712'000)};  // 2026-03-05T12:00:00Z

// Marked authoritative so the scope adds no fallback-only coverage item; the unauthoritative case
// below shows that it would. With workspace "ws" and root "/w", stable IDs read "kind:/w#scope…".
ScopeProgress strictScope(std::string scope, std::string root = "/w") {
  ScopeProgress s;
  s.workspace = "ws";
  s.root = std::move(root);
  s.scope = std::move(scope);
  s.authoritative = true;
  return s;
}

// The default ledger name becomes part of the stable ID, as in "GATES.md:G1".
GateItem gate(std::string id, GateState state, std::string ledger = "GATES.md") {
  GateItem g;
  g.id = std::move(id);
  g.ledger = std::move(ledger);
  g.state = state;
  return g;
}

// The dispatch state is keyed by the leaf id and stored only when given, so a leaf without one has
// no recorded dispatch start.
void leaf(ScopeProgress& s, std::string id, std::string state, std::optional<DispatchLeafState> dispatch = {}) {
  s.planLeaves.push_back(PlanLeaf{id, {}, std::move(state)});
  if (dispatch) s.dispatch.statesByLeaf[id] = *dispatch;
}

// Wave "w1" with its start recorded; the returned flag and the wave state vary per test.
DispatchLeafState started(bool returned = false, std::string waveState = "sealed") {
  return DispatchLeafState{"w1", std::move(waveState), true, returned};
}

std::vector<std::string> ids(const std::vector<AttentionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.stableID);
  return out;
}

// No scopes and no coverage give nothing, while a single coverage issue with count 2 yields one
// IncompleteCoverage item that carries that count in its ID and in its reason.
TEST(Attention, CoverageAloneAndNothingAtAll) {
  EXPECT_TRUE(deriveAttentionItems({}, {}, std::nullopt, kAt).empty());
  const auto items = deriveAttentionItems({}, {{CoverageKind::Timeout, "/w/x", 2, {}}}, std::nullopt, kAt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (AttentionItem{"coverage:2 timeout at /w/x", AttentionKind::IncompleteCoverage, "All workspaces",
                                     "", "coverage", std::nullopt, "2 bounded omission(s). 2 timeout at /w/x",
                                     {"coverage counters", "strict-status availability"}, std::nullopt}));
  // A fallback-only scope counts as a part, not in the sum, and names the item.
  ScopeProgress fallback = strictScope("f");
  // This scope is not authoritative, so whyNow counts 0 omissions and 1 fallback-only scope, and
  // the item takes its scope name "f".
  fallback.authoritative = false;
  const auto withFallback = deriveAttentionItems({strictScope("s"), fallback}, {}, std::nullopt, kAt);
  ASSERT_EQ(withFallback.size(), 1u);
  EXPECT_EQ(withFallback[0].whyNow, "0 bounded omission(s). 1 fallback-only scope(s)");
  EXPECT_EQ(withFallback[0].scope, "f");
}

// Seven scopes, one per kind, are passed in reverse priority order along with one coverage issue:
// eight candidates against a cap of seven. The coverage item ranks last, so it is the one dropped.
TEST(Attention, OneOfEachKindKeepsPriorityOrderAndTheCap) {
  ScopeProgress invalid = strictScope("a-invalid");
  // The diagnostics are given out of order; the expectation further down shows them sorted and
  // joined with a middle dot.
  invalid.diagnostics = {"z problem", "a problem"};
  ScopeProgress manual = strictScope("b-manual");
  manual.gateItems = {gate("G1", GateState::Manual)};
  ScopeProgress abandoned = strictScope("c-abandoned");
  abandoned.gateItems = {gate("G1", GateState::Abandoned)};
  ScopeProgress stale = strictScope("d-stale");
  stale.gateItems = {gate("G1", GateState::Stale)};
  stale.gateItems[0].evidenceDetail = "digest changed";
  ScopeProgress conflict = strictScope("e-conflict");
  // A READY leaf whose dispatch already started contradicts the dispatch record, which produces a
  // conflict item.
  leaf(conflict, "1", "READY", started());
  ScopeProgress ready = strictScope("f-ready");
  leaf(ready, "1", "READY");
  ScopeProgress stall = strictScope("g-stall");
  leaf(stall, "1", "IN-FLIGHT", started());
  // A single event 7200 s old exceeds the 1800 s minimum, and one date gives no interval to widen
  // the threshold.
  stall.semanticEventDates = {kAt - seconds(7200)};
  const std::vector<ScopeProgress> scopes = {stall, ready, conflict, stale, abandoned, manual, invalid};
  const std::vector<CoverageIssue> coverage = {{CoverageKind::Entry, "/w/log", 1, {}}};

  const auto items = deriveAttentionItems(scopes, coverage, std::nullopt, kAt);
  EXPECT_EQ(ids(items), (std::vector<std::string>{
                            "invalid:/w#a-invalid", "manual:/w#b-manual#GATES.md:G1",
                            "abandoned-gate:/w#c-abandoned#GATES.md:G1", "stale:/w#d-stale#GATES.md:G1",
                            "conflict:/w#e-conflict", "ready:/w#f-ready#1", "stall:/w#g-stall#1"}));
  EXPECT_EQ(items[0].whyNow, "a problem \u00b7 z problem");
  EXPECT_EQ(items[3].whyNow, "digest changed");
  EXPECT_EQ(items[4].whyNow, "PLAN 1 is READY after dispatch started");
  EXPECT_EQ(items[5].whyNow, "PLAN says READY and no dispatch start is recorded.");
  // A second call on the same input must give an equal result, so the output depends only on its
  // arguments.
  EXPECT_EQ(deriveAttentionItems(scopes, coverage, std::nullopt, kAt), items);
}

// Leaf 2 is added before leaf 1, yet the merged conflict lists leaf 1 first. The stale gate still
// gets its own item, which ranks ahead of the conflict.
TEST(Attention, ConflictsMergeIntoOneItemPerPipeline) {
  ScopeProgress s = strictScope("p");
  leaf(s, "2", "IN-FLIGHT", started(true, "complete"));
  leaf(s, "1", "VERIFIED");
  s.gateItems = {gate("G1", GateState::Stale, "GATES-leaf-1.md"), gate("G2", GateState::Unmet, "GATES-leaf-1.md")};
  // The unresolved items of GATES-leaf-1.md make VERIFIED leaf 1 a contradiction.
  s.gates = {0, 2, 0};
  const auto items = deriveAttentionItems({s}, {}, std::nullopt, kAt);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"stale:/w#p#GATES-leaf-1.md:G1", "conflict:/w#p"}));
  EXPECT_EQ(items[1].whyNow,
            "PLAN 1 is VERIFIED while its ledger is unresolved \u00b7 PLAN 2 is IN-FLIGHT after dispatch returned");

  // The strict totals disagree with the items only when the counts match.
  ScopeProgress disagree = strictScope("q");
  // Two items against totals that also sum to 2: the counts match, so the per-item states are
  // compared and found to differ.
  disagree.gates = {2, 0, 0};
  disagree.gateItems = {gate("G1", GateState::Met), gate("G2", GateState::Checked)};
  EXPECT_EQ(deriveAttentionItems({disagree}, {}, std::nullopt, kAt)[0].whyNow,
            "Strict aggregate and bounded ledger details disagree");
  // Totals summing to 3 against two items: the counts differ, so no aggregate disagreement is
  // reported and nothing else applies.
  disagree.gates = {3, 0, 0};
  EXPECT_TRUE(deriveAttentionItems({disagree}, {}, std::nullopt, kAt).empty());
}

// Boundaries are inclusive: 900 s reports a READY leaf and 899 s does not, while an event dated
// after now never reports. A stall needs at least one event and exactly 1800 s is enough. A
// returned dispatch gives a conflict whatever the age.
TEST(Attention, LaunchGraceAndStallThreshold) {
  struct Case {
    const char* name;
    const char* state;
    std::optional<DispatchLeafState> dispatch;
    std::vector<std::int64_t> eventsAgo;  // seconds before kAt, oldest first
    std::vector<std::string> expected;
  };
  for (const Case& c : {
           Case{"ready 899s", "READY", std::nullopt, {899}, {}},
           Case{"ready 900s", "READY", std::nullopt, {900}, {"ready:/w#p#1"}},
           Case{"ready future event", "READY", std::nullopt, {-60}, {}},
           Case{"stall 1799s", "IN-FLIGHT", started(), {1799}, {}},
           Case{"stall 1800s", "IN-FLIGHT", started(), {1800}, {"stall:/w#p#1"}},
           Case{"stall without events", "IN-FLIGHT", started(), {}, {}},
           Case{"returned", "IN-FLIGHT", started(true), {99999}, {"conflict:/w#p"}},
           // 0, 60, 180, 300: cadence 120, threshold stays 1800.
           Case{"short cadence", "IN-FLIGHT", started(), {2100, 2040, 1920, 1800}, {"stall:/w#p#1"}},
           // 1000 s apart: threshold 4000.
           Case{"long cadence early", "IN-FLIGHT", started(), {5999, 4999, 3999}, {}},
           Case{"long cadence late", "IN-FLIGHT", started(), {6000, 5000, 4000}, {"stall:/w#p#1"}},
       }) {
    // Each case starts from a fresh scope with leaf "1", so the expected IDs depend only on the
    // case row.
    ScopeProgress s = strictScope("p");
    leaf(s, "1", c.state, c.dispatch);
    for (std::int64_t ago : c.eventsAgo) s.semanticEventDates.push_back(kAt - seconds(ago));
    EXPECT_EQ(ids(deriveAttentionItems({s}, {}, std::nullopt, kAt)), c.expected) << c.name;
  }
  // Three dates give two intervals, later minus earlier: 60 − 0 = 60 and 180 − 60 = 120.
  const auto intervals = semanticEventIntervals({kAt, kAt + seconds(60), kAt + seconds(180)});
  EXPECT_EQ(intervals, (std::vector<double>{60, 120}));
}

// Three manual items from /a, /b and /c, with the /b scope passed twice. The duplicate yields one
// item, the undated /c comes first, then the older /a (500 s) before the newer /b (100 s). The
// abandoned wave comes after all manual items.
TEST(Attention, OrderWithinAKindAndDuplicates) {
  ScopeProgress older = strictScope("old", "/a");
  older.gateItems = {gate("G1", GateState::Manual)};
  older.semanticEventDates = {kAt - seconds(500)};
  ScopeProgress newer = strictScope("new", "/b");
  newer.gateItems = {gate("G1", GateState::Manual)};
  newer.semanticEventDates = {kAt - seconds(100)};
  ScopeProgress undated = strictScope("none", "/c");
  undated.gateItems = {gate("G1", GateState::Manual)};
  undated.dispatch.abandonedWaves = {"ready-1"};
  const std::vector<ScopeProgress> scopes = {newer, older, undated, newer};
  EXPECT_EQ(ids(deriveAttentionItems(scopes, {}, std::nullopt, kAt)),
            (std::vector<std::string>{"manual:/c#none#GATES.md:G1", "manual:/a#old#GATES.md:G1",
                                      "manual:/b#new#GATES.md:G1", "abandoned-wave:/c#none#ready-1"}));
  // Naming /b as the current root moves its item to the front of its kind, ahead of the undated
  // one.
  const auto preferring = deriveAttentionItems(scopes, {}, std::string("/b"), kAt);
  EXPECT_EQ(preferring[0].stableID, "manual:/b#new#GATES.md:G1");
  EXPECT_EQ(preferring[3].subject, "dispatch:ready-1");
}

// TZ is forced to UTC so that the row's "updated" day does not depend on the machine.
TEST(Attention, Rows) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The scope "agent-api" is shown as "Agent API"; detail joins workspace, scope, subject and
  // reason with a middle dot, and the evidence is joined with " + ".
  const AttentionItem stall{"stall:/w#agent-api#1", AttentionKind::PossibleStall, "ws", "/w", "agent-api", "leaf-1",
                            "Quiet.", {"PLAN projection", "status event"}, kAt};
  EXPECT_EQ(*plugins::pluginCanonicalJSON(attentionRow(stall)),
            R"({"detail":"ws · Agent API · leaf-1 · Quiet.","metadata":"PLAN projection + status event","systemImageName":"clock.badge.exclamationmark","title":"Possibly stalled","tone":"warning","updated":"Mar 5","value":"Stalled"})");
  // No subject and no date: detail skips the subject, and the row has no "updated" member at all.
  const AttentionItem handoff{"abandoned-gate:x", AttentionKind::Abandonment, "ws", "/w", "p", std::nullopt,
                              "Handed off.", {"ledger ABANDON record"}, std::nullopt};
  EXPECT_EQ(*plugins::pluginCanonicalJSON(attentionRow(handoff)),
            R"({"detail":"ws · P · Handed off.","metadata":"ledger ABANDON record","systemImageName":"exclamationmark.triangle","title":"Handoff required","tone":"error","value":"Handoff"})");
}

}  // namespace
}  // namespace orvex::progress
