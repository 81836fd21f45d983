/*
 * Pins down the friction panel's output. It checks exact canonical JSON for the unavailable and
 * no-findings cases, and substrings for how counter-evidence splits into history-wide caveats and
 * per-component items. It also covers the six-caveat cap, byte clipping at character boundaries
 * and both date formats. Snapshots start from a complete-coverage base with hand-made findings,
 * and rendering goes through the kit's canonical JSON so expected strings compare byte for byte.
 */
#include "plugins/churn/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/churn/inference.h"
#include "plugins/churn/self_test.h"
#include "plugins/kit/envelope.h"

namespace orvex::churn {
namespace {

std::string render(const ChurnscopeSnapshot& snapshot) { return *plugins::pluginCanonicalJSON(frictionPanelContent(snapshot)); }

// Builds a Medium finding with one 600-line churn signal over three commits from 1'700'000'000 to
// 1'700'600'000. Only the component and counter-evidence vary between tests. The 600000-second
// span, just under seven days, is what renders as Nov 14–Nov 21.
FrictionFinding finding(std::string component, std::vector<std::string> counterevidence) {
  FrictionFinding f;
  f.component = std::move(component);
  f.confidence = FrictionConfidence::Medium;
  f.hypothesis = kFrictionHypothesis;
  f.signals = {{FrictionSignalKind::Churn, "Bounded line-change volume", "600 added or deleted lines in the observed window.", 600}};
  f.counterevidence = std::move(counterevidence);
  f.observedCommits = 3;
  f.firstObserved = 1'700'000'000;
  f.lastObserved = 1'700'600'000;
  f.falsificationNote = kFalsificationNote;
  return f;
}

// A complete-coverage snapshot with four of four commits observed and a 40-character HEAD, which
// the panel shows as its first 12 characters. The .25 in evaluatedAt comes out as .250Z.
ChurnscopeSnapshot normal() {
  ChurnscopeSnapshot s;
  s.head = std::string(40, 'a');
  s.evaluatedAt = 1'700'000'000.25;
  s.coverage = {FrictionCoverage::Level::Complete, 4, 4, 0, {}};
  return s;
}

TEST(FrictionPanelTest, UnavailableContentIsExact) {
  EXPECT_EQ(*plugins::pluginCanonicalJSON(frictionUnavailableContent("No local workspace is selected.")),
            R"({"children":[{"kind":"error","message":"No local workspace is selected.","systemImageName":"exclamationmark.triangle","title":"Friction evidence unavailable","type":"state"}],"direction":"vertical","type":"stack"})");
  // An unavailable snapshot shows its reason and nothing else of itself.
  ChurnscopeSnapshot snapshot = unavailableSnapshot(ChurnscopeError::of(ChurnscopeError::Kind::Cancelled), 0);
  // The finding is attached on purpose: the rendered panel must still hold only the error state
  // and the retry caption, with nothing from the finding.
  snapshot.findings = {finding("x", {})};
  EXPECT_EQ(render(snapshot),
            R"({"children":[{"kind":"error","message":"The bounded Git evaluation was cancelled.","systemImageName":"exclamationmark.triangle","title":"Friction evidence unavailable","type":"state"},{"style":"caption","text":"No finding was inferred. Select a readable local Git workspace and retry.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})");
}

TEST(FrictionPanelTest, NoFindingsIsExact) {
  ChurnscopeSnapshot snapshot = normal();
  // cacheHit and detached each change one evaluation row, to "Reused in-memory result" and
  // "Detached". With no findings the state is the empty checkmark and both confidence counts read
  // 0.
  snapshot.cacheHit = true;
  snapshot.detached = true;
  EXPECT_EQ(render(snapshot),
            R"({"children":[{"kind":"empty","message":"The observed Git metadata did not meet the minimum recurrence threshold.","systemImageName":"checkmark.circle","title":"No recurring change hotspots","type":"state"},)"
            R"({"metrics":[{"detail":"At least two independent signals","label":"High","systemImageName":"exclamationmark.magnifyingglass","tone":"warning","value":"0"},{"detail":"One independent signal","label":"Medium","systemImageName":"scope","tone":"neutral","value":"0"},{"detail":"4 commits observed","label":"Coverage","systemImageName":"rectangle.stack.badge.eye","tone":"positive","value":"Complete"}],"type":"metricGrid"},)"
            R"({"children":[{"rows":[{"label":"HEAD","value":"aaaaaaaaaaaa"},{"label":"Evaluated","value":"2023-11-14T22:13:20.250Z"},{"label":"Window","value":"80 commits maximum"},{"label":"History read","value":"Reused in-memory result"},{"label":"Checkout","value":"Detached"},{"label":"History","value":"Local history"},{"label":"Worktree","value":"Full checkout"}],"type":"keyValueGroup"}],"subtitle":"Selected workspace · local Git metadata only","systemImageName":"point.3.connected.trianglepath.dotted","title":"Evaluation","type":"section"},)"
            R"({"children":[{"rows":[{"label":"Expected commits","value":"4"},{"label":"Observed commits","value":"4"},{"label":"Omitted commits","value":"0"},{"label":"Generated/vendor files excluded","value":"0"},{"label":"Mass-change commits excluded","value":"0"}],"type":"keyValueGroup"}],"subtitle":"Absence of evidence is not evidence of absence","systemImageName":"rectangle.stack.badge.minus","title":"Coverage and caveats","type":"section"},)"
            R"({"style":"caption","text":"All qualifying findings in the bounded window are shown.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})");
}

TEST(FrictionPanelTest, SharedCounterevidenceIsACaveatAndOwnIsAnItem) {
  ChurnscopeSnapshot snapshot = normal();
  // Finding a lists "only in a" besides the two strings b also has, so the shared set keeps a's
  // order and leaves "only in a" as a's own item.
  snapshot.findings = {finding("a", {"shared one", "only in a", "shared two"}), finding("b", {"shared two", "shared one"})};
  EXPECT_THAT(sharedCounterevidence(snapshot.findings), ::testing::ElementsAre("shared one", "shared two"));
  // The second note duplicates a shared string, and the caveat rows below list it only once,
  // numbered after the plain note.
  snapshot.coverage.notes = {"note", "shared one"};
  const std::string json = render(snapshot);
  EXPECT_THAT(json, ::testing::HasSubstr(R"("title":"2 recurring change hotspots")"));
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"({"label":"Caveat 1","value":"note"},{"label":"Caveat 2","value":"shared one"},{"label":"Caveat 3","value":"shared two"}])"));
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"({"items":[{"detail":"Alternative explanation for this component.","systemImageName":"questionmark.diamond","title":"only in a","tone":"warning"}],"showsColumnHeader":false,"type":"list"})"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("subtitle":"Medium confidence · 3 commits · Nov 14–Nov 21")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"({"detail":"600 added or deleted lines in the observed window.","metadata":"Component evidence","systemImageName":"sum","title":"Bounded line-change volume","tone":"secondary","value":"600"})"));
  EXPECT_EQ(json.find(kFrictionHypothesis), std::string::npos);
  EXPECT_EQ(json.find("shared two\",\"tone"), std::string::npos);  // never an item

  // One finding: its whole counter-evidence is shared, its section has only the signals.
  snapshot.findings = {finding("solo", {"x", "y"})};
  // With a single finding all its counter-evidence counts as shared, so no questionmark.diamond
  // item appears and the title uses the singular form.
  const std::string solo = render(snapshot);
  EXPECT_THAT(solo, ::testing::HasSubstr(R"("title":"1 recurring change hotspot")"));
  EXPECT_EQ(solo.find("questionmark.diamond"), std::string::npos);
  EXPECT_THAT(solo, ::testing::HasSubstr(R"("text":"How to challenge these results: )" + std::string(kFalsificationNote)));
}

TEST(FrictionPanelTest, CaveatsAreCappedAtSix) {
  ChurnscopeSnapshot snapshot = normal();
  // The repeated n1 is dropped, leaving four notes. The single finding's five counter-evidence
  // strings are all shared, but only c1 and c2 fit before kMaximumCaveats stops the list at six.
  snapshot.coverage.notes = {"n1", "n2", "n3", "n4", "n1"};
  snapshot.findings = {finding("a", {"c1", "c2", "c3", "c4", "c5"})};
  snapshot.findingsTruncated = true;
  const std::string json = render(snapshot);
  EXPECT_THAT(json, ::testing::HasSubstr(R"({"label":"Caveat 5","value":"c1"},{"label":"Caveat 6","value":"c2"}])"));
  EXPECT_EQ(json.find("Caveat 7"), std::string::npos);
  EXPECT_THAT(json, ::testing::HasSubstr("Finding output was bounded and explicitly truncated."));
}

TEST(FrictionPanelTest, TextsAreCutAtCharacterBoundaries) {
  EXPECT_EQ(clipPanelText("", 10), "");
  // In UTF-8 é takes two bytes: 119 + 2 = 121 exceeds 120, so the whole character is dropped,
  // while 118 + 2 = 120 fits exactly.
  EXPECT_EQ(clipPanelText(std::string(119, 'a') + "\u00e9", 120), std::string(119, 'a'));
  EXPECT_EQ(clipPanelText(std::string(118, 'a') + "\u00e9", 120), std::string(118, 'a') + "\u00e9");
  // Each e plus U+0301 is 3 bytes, so a limit of 3 keeps exactly the first cluster rather than
  // splitting off the accent.
  EXPECT_EQ(clipPanelText("e\u0301e\u0301", 3), "e\u0301");  // a combining accent stays with its letter
  ChurnscopeSnapshot snapshot = normal();
  // A 130-byte component name is clipped to kTitleBytes, 120 bytes, where it appears as the
  // finding's title.
  snapshot.findings = {finding(std::string(130, 'c'), {})};
  EXPECT_THAT(render(snapshot), ::testing::HasSubstr("\"title\":\"" + std::string(120, 'c') + "\""));
}

TEST(FrictionPanelTest, Dates) {
  EXPECT_EQ(internetDateTime(0), "1970-01-01T00:00:00.000Z");
  // Fractions are cut, not rounded: .9999 gives .999. And -0.5 floors to the previous second at
  // .500 instead of truncating toward zero.
  EXPECT_EQ(internetDateTime(1'700'000'000.9999), "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(internetDateTime(-0.5), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(shortDate(1'700'000'000), "Nov 14");
  // 951'782'400 lands on a leap day and 1'704'067'199 is the last second of a year, both read in
  // UTC.
  EXPECT_EQ(shortDate(951'782'400), "Feb 29");
  EXPECT_EQ(shortDate(1'704'067'199), "Dec 31");
}

}  // namespace
}  // namespace orvex::churn
