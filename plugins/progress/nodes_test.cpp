/*
 * Checks the node builders and text helpers through their canonical JSON text. Absent optional
 * members must be left out rather than written as null. Shown texts must be made safe and then
 * clipped by scalars. Paths must be shortened only at a folder boundary, and the verified summary
 * must round halves away from zero.
 */
#include "plugins/progress/nodes.h"

#include <gtest/gtest.h>

#include "plugins/kit/envelope.h"

namespace orvex::progress {
namespace {

// Canonical text sorts keys, so every expected string below lists members alphabetically. The
// result is dereferenced, so serialization is assumed to succeed.
std::string text(const json::Value& v) { return *plugins::pluginCanonicalJSON(v); }

// A missing subtitle drops the member, but an empty subtitle is still written as "". The progress
// node writes its minimum as the integer 0. The list item writes isExpanded:false because an
// actionID is present, while the absent metadata and updated are left out.
TEST(PanelNodes, OptionalMembersAreLeftOutNeverNull) {
  EXPECT_EQ(text(sectionNode("T", std::nullopt, "s", {})),
            R"({"children":[],"systemImageName":"s","title":"T","type":"section"})");
  EXPECT_EQ(text(sectionNode("T", "", "s", {dividerNode()})),
            R"({"children":[{"type":"divider"}],"subtitle":"","systemImageName":"s","title":"T","type":"section"})");
  EXPECT_EQ(text(keyValueRow("L", "V", std::nullopt, std::nullopt)), R"({"label":"L","value":"V"})");
  EXPECT_EQ(text(keyValueRow("L", "V", "error", std::nullopt)), R"({"label":"L","tone":"error","value":"V"})");
  EXPECT_EQ(text(columnAction("leading", "sort-name", std::nullopt)), R"({"column":"leading","id":"sort-name"})");
  EXPECT_EQ(text(progressNode("P", 2, 3, "d", "warning")),
            R"({"detail":"d","label":"P","maximum":3,"minimum":0,"tone":"warning","type":"progress","value":2})");
  EXPECT_EQ(text(listItem(ListItem{.title = "t", .detail = "d", .value = "v", .tone = "neutral",
                                   .systemImageName = "s", .metadata = std::nullopt, .updated = std::nullopt,
                                   .actionID = "inspect.scope.0", .isExpanded = false})),
            R"({"actionID":"inspect.scope.0","detail":"d","isExpanded":false,"systemImageName":"s","title":"t","tone":"neutral","value":"v"})");
}

TEST(PanelNodes, ShownTextsAreMadeSafeThenClippedByScalars) {
  // Text nodes keep kMessageScalars (300) scalars, so 301 letters lose exactly one.
  const std::string letters(301, 'x');
  const json::Value node = textNode(letters, "body", "neutral");
  EXPECT_EQ(node.find("text")->asString(), std::string(300, 'x'));
  // The override and the line feed go before counting; multi-byte scalars count once.
  EXPECT_EQ(clippedDisplayText("a\u202eb\nc\u00e9\u00e9", 4), "abc\u00e9");
  // State titles clip at kTitleScalars, so 130 letters keep 120.
  EXPECT_EQ(stateNode("empty", std::string(130, 't'), "m", "x").find("title")->asString(), std::string(120, 't'));
  // Section titles are stored as given.
  EXPECT_EQ(sectionNode("a\nb", std::nullopt, "s", {}).find("title")->asString(), "a\nb");
}

TEST(PanelNodes, HomeRelativePaths) {
  EXPECT_EQ(abbreviatedPath("/home/ann", "/home/ann"), "~");
  EXPECT_EQ(abbreviatedPath("/home/ann/work/a", "/home/ann"), "~/work/a");
  // "/home/annx" only shares a string prefix with "/home/ann", not a folder, so the path stays
  // unchanged.
  EXPECT_EQ(abbreviatedPath("/home/annx/a", "/home/ann"), "/home/annx/a");
  EXPECT_EQ(abbreviatedPath("/srv/a", "/home/ann"), "/srv/a");
}

TEST(PanelNodes, VerifiedSummaryRoundsHalvesAwayFromZero) {
  struct Case {
    std::int64_t met, unmet, abandoned;
    const char* expected;
  };
  // The total counts abandoned gates: 1 met, 1 unmet and 2 abandoned is 1 of 4, giving 25%. 1 of 8
  // is 12.5%, which rounds up to 13. With no gates at all the summary reads 100%.
  for (const Case& c : {Case{0, 0, 0, "0 of 0 verified \u00b7 100%"}, Case{1, 7, 0, "1 of 8 verified \u00b7 13%"},
                        Case{2, 1, 0, "2 of 3 verified \u00b7 67%"}, Case{1, 2, 0, "1 of 3 verified \u00b7 33%"},
                        Case{1, 1, 2, "1 of 4 verified \u00b7 25%"}, Case{3, 0, 0, "3 of 3 verified \u00b7 100%"}}) {
    EXPECT_EQ(verifiedSummary(c.met, c.unmet, c.abandoned), c.expected);
  }
}

}  // namespace
}  // namespace orvex::progress
