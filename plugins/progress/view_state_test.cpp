/*
 * Drives applyViewAction through a table of cases, each starting from a given ViewState, applying
 * event params in order and comparing the final state and the answer for the last event, then
 * checks the index readers and key builders on sample ids. Expected states are written as the
 * default ViewState with a few fields changed.
 */
#include "plugins/progress/view_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::progress {
namespace {

// Parses a params object from JSON text, reporting the text as the failure message when it does
// not parse.
json::Value event(const std::string& paramsJson) {
  auto parsed = json::parse(paramsJson);
  EXPECT_TRUE(parsed.has_value()) << paramsJson;
  return *parsed;
}

// Returns a default ViewState after the given change; the captureless lambdas in the table convert
// to this function pointer.
ViewState with(void (*change)(ViewState&)) {
  ViewState s;
  change(s);
  return s;
}

// One table row: name becomes the test's suffix, and recognised is compared with the answer of the
// last event only.
struct ActionCase {
  const char* name;
  ViewState before;
  std::vector<std::string> events;  // params objects, applied in order
  ViewState after;
  bool recognised;  // of the last event
};

class ViewActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ViewActions, ChangeTheStateAsTheGrammarSays) {
  const ActionCase& c = GetParam();
  ViewState state = c.before;
  bool recognised = false;
  // Each call overwrites recognised, so earlier events in a case may be unknown without affecting
  // the expected answer.
  for (const std::string& e : c.events) recognised = applyViewAction(state, event(e));
  EXPECT_EQ(state, c.after);
  EXPECT_EQ(recognised, c.recognised);
}

// Longer than kSearchScalars, so the search case can show the cut at 240.
const std::string k300(300, 'a');

// An after of {} expects the default state: SortUpdatedFromNameIsRecent returns sort to its
// default "recent", UnknownFilterIsStillAnAction shows a rejected value answering true,
// SearchWithoutTextValueIsEmpty shows an object value emptying the search, and
// InspectTwiceClosesAndClearsGate opens and shuts the scope so both inspections end as "none".
INSTANTIATE_TEST_SUITE_P(
    Grammar, ViewActions,
    ::testing::Values(
        ActionCase{"SortNameToggles", {}, {R"({"id":"sort-name"})", R"({"id":"sort-name"})"},
                   with([](ViewState& s) { s.sort = "name-desc"; }), true},
        ActionCase{"SortNameThirdPressIsName", {}, {R"({"id":"sort-name"})", R"({"id":"sort-name"})", R"({"id":"sort-name"})"},
                   with([](ViewState& s) { s.sort = "name"; }), true},
        ActionCase{"SortUpdatedFromDefaultIsOldest", {}, {R"({"id":"sort-updated"})"},
                   with([](ViewState& s) { s.sort = "oldest"; }), true},
        ActionCase{"SortUpdatedFromNameIsRecent", with([](ViewState& s) { s.sort = "name"; }),
                   {R"({"id":"sort-updated"})"}, {}, true},
        ActionCase{"SortGatesFromDescIsProgress", with([](ViewState& s) { s.sort = "progress-desc"; }),
                   {R"({"id":"sort-gates"})"}, with([](ViewState& s) { s.sort = "progress"; }), true},
        ActionCase{"SortPlanToggles", {}, {R"({"id":"sort-plan","event":"press"})", R"({"id":"sort-plan"})"},
                   with([](ViewState& s) { s.sort = "plan-desc"; }), true},
        ActionCase{"UnknownFilterIsStillAnAction", {}, {R"({"id":"filter","value":"active"})"}, {}, true},
        ActionCase{"FilterTakesKnownValues", {}, {R"({"id":"filter","value":"abandoned","event":"change"})"},
                   with([](ViewState& s) { s.filter = "abandoned"; }), true},
        ActionCase{"ScopeClearsInspectionEvenWhenInvalid",
                   with([](ViewState& s) { s.inspect = "scope.1"; s.gateInspect = "gate.scope.1.0"; }),
                   {R"({"id":"scope","value":"everything"})"}, {}, true},
        ActionCase{"ScopeCurrent", {}, {R"({"id":"scope","value":"current"})"},
                   with([](ViewState& s) { s.scopeMode = "current"; }), true},
        ActionCase{"SearchKeeps240DisplaySafeScalars", with([](ViewState& s) { s.inspect = "scope.0"; }),
                   {R"({"id":"search","value":")" + k300 + R"("})"},
                   with([](ViewState& s) { s.search = std::string(240, 'a'); }), true},
        ActionCase{"SearchDropsControls", {}, {R"({"id":"search","value":"a\u202eb\nc"})"},
                   with([](ViewState& s) { s.search = "abc"; }), true},
        ActionCase{"SearchReadsNumbersAndBooleans", {}, {R"({"id":"search","value":42})"},
                   with([](ViewState& s) { s.search = "42"; }), true},
        ActionCase{"SearchWithoutTextValueIsEmpty", with([](ViewState& s) { s.search = "x"; }),
                   {R"({"id":"search","value":{"a":1}})"}, {}, true},
        ActionCase{"GateListInvalidStillClearsGateInspection",
                   with([](ViewState& s) { s.inspect = "scope.2"; s.gateInspect = "gate.scope.2.0"; }),
                   {R"({"id":"gate-list","value":true})"}, with([](ViewState& s) { s.inspect = "scope.2"; }), true},
        ActionCase{"GateListAll", {}, {R"({"id":"gate-list","value":"all"})"},
                   with([](ViewState& s) { s.gateList = "all"; }), true},
        ActionCase{"ClearFiltersKeepsSortScopeAndGateList",
                   with([](ViewState& s) {
                     // Every field starts away from its default, so the expected state shows which
                     // ones clear-filters resets (filter, search and both inspections) and which
                     // it keeps.
                     s.sort = "plan-desc"; s.gateList = "completed"; s.scopeMode = "current"; s.filter = "remaining";
                     s.search = "x"; s.inspect = "scope.0"; s.gateInspect = "gate.scope.0.1";
                   }),
                   {R"({"id":"clear-filters"})"},
                   with([](ViewState& s) { s.sort = "plan-desc"; s.gateList = "completed"; s.scopeMode = "current"; }),
                   true},
        ActionCase{"ShowAllIsClearFilters", with([](ViewState& s) { s.filter = "abandoned"; }),
                   {R"({"id":"show-all"})"}, {}, true},
        ActionCase{"InspectTwiceClosesAndClearsGate", with([](ViewState& s) { s.gateInspect = "gate.scope.0.0"; }),
                   {R"({"id":"inspect.scope.0"})", R"({"id":"inspect-gate.gate.scope.0.0"})", R"({"id":"inspect.scope.0"})"},
                   {}, true},
        ActionCase{"InspectGateKeepsInspect", with([](ViewState& s) { s.inspect = "scope.1"; }),
                   {R"({"id":"inspect-gate.gate.scope.1.0"})"},
                   with([](ViewState& s) { s.inspect = "scope.1"; s.gateInspect = "gate.scope.1.0"; }), true},
        ActionCase{"InspectKeyIsNotValidated", {}, {R"({"id":"inspect.scope.x"})"},
                   with([](ViewState& s) { s.inspect = "scope.x"; }), true},
        ActionCase{"UnknownIdsChangeNothing", {}, {R"({"id":"sort"})", R"({"id":"open-workspace.scope.0","event":"press"})"},
                   {}, false},
        ActionCase{"NonTextIdChangesNothing", {}, {R"({"id":7})"}, {}, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ActionIndexes, ReadSignedDecimalsAndDropEmptyPieces) {
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.12", "open-workspace.scope."), 12);
  // Negative values are returned as they are.
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.-1", "open-workspace.scope."), -1);
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.+3", "open-workspace.scope."), 3);
  // Nothing after the prefix, and a digit followed by a letter, both give nothing.
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.", "open-workspace.scope."), std::nullopt);
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.1x", "open-workspace.scope."), std::nullopt);
  // Twenty nines exceed the 64-bit maximum of 9223372036854775807 and give nothing, while the most
  // negative value below still reads.
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.99999999999999999999", "open-workspace.scope."), std::nullopt);
  EXPECT_EQ(indexAfterPrefix("open-workspace.scope.-9223372036854775808", "open-workspace.scope."), INT64_MIN);
  using Pair = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(indexPairAfterPrefix("reveal-ledger.scope.1.0", "reveal-ledger.scope."), Pair(1, 0));
  // The empty piece between the two dots is dropped; three pieces or one piece give nothing.
  EXPECT_EQ(indexPairAfterPrefix("reveal-ledger.scope.1..0", "reveal-ledger.scope."), Pair(1, 0));
  EXPECT_EQ(indexPairAfterPrefix("reveal-ledger.scope.1.0.2", "reveal-ledger.scope."), std::nullopt);
  EXPECT_EQ(indexPairAfterPrefix("reveal-ledger.scope.1", "reveal-ledger.scope."), std::nullopt);
  // gateKey wraps the scope key, so scope 1, gate 0 is "gate.scope.1.0", the form the inspect-gate
  // ids carry.
  EXPECT_EQ(gateKey(scopeKey(1), 0), "gate.scope.1.0");
}

}  // namespace
}  // namespace orvex::progress
