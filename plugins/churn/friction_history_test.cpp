// Inference over real repositories with crafted histories: each rule fires
// on its history and stays silent on the near miss beside it, the panel of
// the reference history is exact, and the bounds hold on a large history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/churn/evaluator.h"
#include "plugins/churn/panel.h"
#include "plugins/churn/testing/git_repository.h"
#include "plugins/kit/envelope.h"

namespace orvex::churn {
namespace {

using testing::GitRepository;
using testing::kBaseTime;
using testing::kDay;
// Sub-day offsets are built from this, so the 47- and 48-hour recurrence cases differ by exactly
// one hour.
constexpr std::int64_t kHour = 3'600;
// A fixed evaluation instant is passed to every evaluate() call, so output that depends on it,
// such as the panel's Evaluated row, is the same on each run.
constexpr Instant kHistoryEvaluatedAt = 1'800'000'000;

// One commit of a crafted history, replayed in order by evaluateHistory; files maps each path to
// its whole new content.
struct Step {
  std::int64_t at;  // seconds after kBaseTime
  std::map<std::string, std::string> files;
  // When set, files is ignored and the current HEAD commit is reverted at this offset.
  bool revert = false;  // revert HEAD instead of writing files
};

// Builds count newline-terminated lines tagged with their index, e.g. lines(3) gives
// "l0\nl1\nl2\n", so added-line counts in the volume cases are exact.
std::string lines(int count, const std::string& tag = "l") {
  std::string text;
  for (int i = 0; i < count; ++i) text += tag + std::to_string(i) + "\n";
  return text;
}

// Commits touching src/x at the given offsets, each with new content.
std::vector<Step> touches(const std::vector<std::int64_t>& offsets) {
  std::vector<Step> steps;
  // Each touch writes a different single line ("v0", "v1", ...), so every step changes src/x/a.txt
  // and yields a real commit.
  for (std::size_t i = 0; i < offsets.size(); ++i) steps.push_back({offsets[i], {{"src/x/a.txt", lines(1, "v" + std::to_string(i))}}});
  return steps;
}

// Replays the steps into a fresh repository at kBaseTime plus each offset, then evaluates it with
// a fresh evaluator over the production executor; a missing snapshot or an unavailable reason is
// recorded as a test failure.
ChurnscopeSnapshot evaluateHistory(const std::vector<Step>& steps) {
  GitRepository repository;
  for (const auto& step : steps) {
    if (step.revert) {
      repository.revertHead(kBaseTime + step.at);
    } else {
      repository.commit(kBaseTime + step.at, step.files);
    }
  }
  // A new evaluator per history means no cached result from an earlier case can answer this one.
  ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<BoundedGitExecutor>())};
  auto snapshot = evaluator.evaluate(repository.root().string(), kHistoryEvaluatedAt);
  EXPECT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->unavailableReason.has_value());
  return *snapshot;
}

// Returns the first signal of the kind in the component's finding, or nullptr when the component
// has no finding or that finding lacks the kind; cases assert absence through the null.
const FrictionSignal* signalOf(const ChurnscopeSnapshot& snapshot, const std::string& component,
                               FrictionSignalKind kind) {
  for (const auto& finding : snapshot.findings) {
    if (finding.component != component) continue;
    for (const auto& signal : finding.signals) {
      if (signal.kind == kind) return &signal;
    }
  }
  return nullptr;
}

// Each rule appears as a pair: a history exactly at its threshold and a near miss one unit short
// of it.
TEST(FrictionHistoryTest, EachRuleFiresOnItsHistoryAndNotOnTheNearMiss) {
  using K = FrictionSignalKind;
  // Both mass cases start from the four-touch history that fires Recurrence; only the size of the
  // last commit differs.
  std::vector<Step> massOf20 = touches({0, 10 * kDay, 20 * kDay, 30 * kDay});
  std::vector<Step> massOf19 = massOf20;
  // src/x/a.txt and 18 or 19 more files.
  for (int i = 0; i < 18; ++i) massOf19[3].files["other/f" + std::to_string(i) + ".txt"] = "x\n";
  // Copying the 19-file set and adding other/f18.txt gives exactly 20 files; that commit is then
  // dropped as a mass change, leaving 3 touches and no Recurrence.
  massOf20[3].files = massOf19[3].files;
  massOf20[3].files["other/f18.txt"] = "x\n";
  const Step base{0, {{"src/x/a.txt", "base\n"}}};
  const Step change{kDay, {{"src/x/a.txt", "changed\n"}}};
  // Restores a.txt to its base content but adds b.txt, so the resulting tree differs from the base
  // tree and does not count as a revert.
  const Step undoWithExtra{2 * kDay, {{"src/x/a.txt", "base\n"}, {"src/x/b.txt", "extra\n"}}};
  // Three src/x commits ten days apart; the first `shared` of them also touch lib/y.txt, so
  // CoChange sees 3 or 2 co-touching observations.
  auto coupled = [](int shared) {
    std::vector<Step> steps;
    for (int i = 0; i < 3; ++i) {
      Step step{i * 10 * kDay, {{"src/x/a.txt", lines(1, "c" + std::to_string(i))}}};
      if (i < shared) step.files["lib/y.txt"] = lines(1, "p" + std::to_string(i));
      steps.push_back(step);
    }
    return steps;
  };
  // Three new files of 200, 200 and lastLines lines: 100 gives 500 added lines and fires Churn, 99
  // gives 499 and does not.
  auto volume = [](int lastLines) {
    return std::vector<Step>{{0, {{"src/x/a.txt", lines(200)}}},
                             {10 * kDay, {{"src/x/b.txt", lines(200)}}},
                             {20 * kDay, {{"src/x/c.txt", lines(lastLines)}}}};
  };
  const struct {
    const char* name;
    std::vector<Step> history;
    K kind;
    // When present, both value and detail must match exactly.
    std::optional<std::int64_t> value;  // absent: no such signal
    std::string detail;
  } cases[] = {
      {"four touches over 30 days", touches({0, 10 * kDay, 20 * kDay, 30 * kDay}), K::Recurrence, 4,
       "4 bounded commits across 30 days."},
      {"three touches over a month", touches({0, 15 * kDay, 30 * kDay}), K::Recurrence, std::nullopt, ""},
      {"four touches over 48 hours", touches({0, 16 * kHour, 32 * kHour, 48 * kHour}), K::Recurrence, 4,
       "4 bounded commits across 2 days."},
      {"four touches over 47 hours", touches({0, 16 * kHour, 32 * kHour, 47 * kHour}), K::Recurrence, std::nullopt, ""},
      {"gaps of exactly 48 hours", touches({0, 2 * kDay, 4 * kDay}), K::RapidFollowUp, 2,
       "2 adjacent observations occurred within 48 hours."},
      {"gaps of 48 hours and a second", touches({0, 2 * kDay + 1, 4 * kDay + 2}), K::RapidFollowUp, std::nullopt, ""},
      {"one rapid pair only", touches({0, kDay, 10 * kDay}), K::RapidFollowUp, std::nullopt, ""},
      {"a revert restores the tree", {base, change, {2 * kDay, {}, true}}, K::RevertTopology, 1,
       "1 observation restored an earlier complete tree identity."},
      {"an undo that also adds a file", {base, change, undoWithExtra}, K::RevertTopology, std::nullopt, ""},
      {"three commits shared with lib", coupled(3), K::CoChange, 3, "3 observations also touched lib."},
      {"two commits shared with lib", coupled(2), K::CoChange, std::nullopt, ""},
      {"500 changed lines", volume(100), K::Churn, 500, "500 added or deleted lines in the observed window."},
      {"499 changed lines", volume(99), K::Churn, std::nullopt, ""},
      {"a 19-file commit is observed", massOf19, K::Recurrence, 4, "4 bounded commits across 30 days."},
      {"a 20-file commit is a mass change", massOf20, K::Recurrence, std::nullopt, ""},
  };
  // Every case builds and evaluates its own repository, so cases cannot affect each other.
  for (const auto& c : cases) {
    const ChurnscopeSnapshot snapshot = evaluateHistory(c.history);
    const FrictionSignal* signal = signalOf(snapshot, "src/x", c.kind);
    // A near miss asserts only that this kind is absent for src/x; other signals may still appear.
    if (!c.value) {
      EXPECT_EQ(signal, nullptr) << c.name;
      continue;
    }
    // A fatal assertion, so the null signal is never dereferenced; it ends the whole test at the
    // first such case.
    ASSERT_NE(signal, nullptr) << c.name;
    EXPECT_EQ(signal->value, *c.value) << c.name;
    EXPECT_EQ(signal->detail, c.detail) << c.name;
  }
}

TEST(FrictionHistoryTest, GeneratedAndVendorFilesAndMassChangesAreExcluded) {
  std::vector<Step> steps = touches({0, 10 * kDay, 20 * kDay, 30 * kDay});
  // Each of the four touches also writes a vendor file, giving 4 vendor observations; the lock
  // file below makes 5.
  for (auto& step : steps) step.files["node_modules/pkg/index.js"] = lines(1, std::to_string(step.at));
  steps.push_back({31 * kDay, {{"Cargo.lock", "v\n"}}});
  // Twenty files in one commit is a mass change: it is counted once and left out of src/x's
  // observations.
  Step mass{40 * kDay, {}};
  for (int i = 0; i < 20; ++i) mass.files["src/x/m" + std::to_string(i) + ".txt"] = "m\n";
  steps.push_back(mass);
  const ChurnscopeSnapshot snapshot = evaluateHistory(steps);
  EXPECT_EQ(snapshot.excludedGeneratedVendorFiles, 5);
  EXPECT_EQ(snapshot.excludedMassChangeCommits, 1);
  ASSERT_EQ(snapshot.findings.size(), 1u);  // node_modules/pkg gets no observation
  EXPECT_EQ(snapshot.findings[0].component, "src/x");
  // Only the four touches count; neither the mass change nor the vendor files add to it.
  EXPECT_EQ(snapshot.findings[0].observedCommits, 4);
  // The order is checked: the signal-count note first, then mass-change exclusions, then generated
  // or vendor exclusions.
  EXPECT_THAT(snapshot.findings[0].counterevidence,
              ::testing::ElementsAre("Fewer than two independent non-volume signals were observed.",
                                     "1 broad mass-change commit(s) were excluded.",
                                     "5 generated or vendor file observation(s) were excluded."));
}

// Fixed names, contents and dates make the commit ids, and so the HEAD
// shown, the same on every run.
TEST(FrictionHistoryTest, ReferenceHistoryPanelIsExact) {
  // Commits at day 0, 1, 2 (reverting day 1) and 5: the revert restores the day-0 tree (1), gaps
  // of 1 and 1 day are rapid follow-ups (2), and the 3-day gap is not; four commits across 5 days
  // give Recurrence 4.
  const ChurnscopeSnapshot snapshot = evaluateHistory(
      {{0, {{"src/feature/a.txt", "zero\n"}}}, {kDay, {{"src/feature/a.txt", "one\n"}}}, {2 * kDay, {}, true},
       {5 * kDay, {{"src/feature/a.txt", "five\n"}}}});
  // Canonical JSON fixes key order and formatting, so any change to text, icons, tones or ordering
  // in the panel makes this comparison fail.
  EXPECT_EQ(*plugins::pluginCanonicalJSON(frictionPanelContent(snapshot)),
            R"({"children":[{"kind":"empty","message":"Ranked from bounded local Git metadata. These are places to inspect, not causes, ownership, or blame claims.","systemImageName":"waveform.path.ecg.rectangle","title":"1 recurring change hotspot","type":"state"},)"
            R"({"metrics":[{"detail":"At least two independent signals","label":"High","systemImageName":"exclamationmark.magnifyingglass","tone":"warning","value":"1"},{"detail":"One independent signal","label":"Medium","systemImageName":"scope","tone":"neutral","value":"0"},{"detail":"4 commits observed","label":"Coverage","systemImageName":"rectangle.stack.badge.eye","tone":"positive","value":"Complete"}],"type":"metricGrid"},)"
            R"({"children":[{"rows":[{"label":"HEAD","value":"97758c0ca42b"},{"label":"Evaluated","value":"2027-01-15T08:00:00.000Z"},{"label":"Window","value":"80 commits maximum"},{"label":"History read","value":"Read from local Git"},{"label":"Checkout","value":"Named branch"},{"label":"History","value":"Local history"},{"label":"Worktree","value":"Full checkout"}],"type":"keyValueGroup"}],"subtitle":"Selected workspace · local Git metadata only","systemImageName":"point.3.connected.trianglepath.dotted","title":"Evaluation","type":"section"},)"
            R"({"children":[{"items":[{"detail":"2 adjacent observations occurred within 48 hours.","metadata":"Component evidence","systemImageName":"clock.arrow.2.circlepath","title":"Rapid follow-up pattern","tone":"accent","value":"2"},{"detail":"4 bounded commits across 5 days.","metadata":"Component evidence","systemImageName":"repeat","title":"Recurring touch pattern","tone":"accent","value":"4"},{"detail":"1 observation restored an earlier complete tree identity.","metadata":"Component evidence","systemImageName":"arrow.uturn.backward.circle","title":"Tree restoration topology","tone":"accent","value":"1"}],"showsColumnHeader":false,"type":"list"}],"subtitle":"High confidence · 4 commits · Nov 14–Nov 19","systemImageName":"exclamationmark.magnifyingglass","title":"src/feature","type":"section"},)"
            R"({"children":[{"rows":[{"label":"Expected commits","value":"4"},{"label":"Observed commits","value":"4"},{"label":"Omitted commits","value":"0"},{"label":"Generated/vendor files excluded","value":"0"},{"label":"Mass-change commits excluded","value":"0"},{"label":"Caveat 1","value":"Git metadata cannot distinguish planned sequencing from friction."}],"type":"keyValueGroup"}],"subtitle":"Absence of evidence is not evidence of absence","systemImageName":"rectangle.stack.badge.minus","title":"Coverage and caveats","type":"section"},)"
            R"({"style":"caption","text":"How to challenge these results: Falsify this hypothesis by showing the touches were planned migration, generated synchronization, mechanical formatting, or otherwise lacked repeated coordination or rework.","tone":"secondary","type":"text"},)"
            R"({"style":"caption","text":"All qualifying findings in the bounded window are shown.","tone":"secondary","type":"text"}],"direction":"vertical","type":"stack"})");
}

// Checks the 80-commit window, the malformed-path accounting and the output cap on histories too
// large to read whole.
TEST(FrictionHistoryTest, BoundsHoldOnALargeHistory) {
  GitRepository repository;
  // 100 commits, each touching 130 components: every commit is a mass
  // change, each keeps 128 components and counts 2 more as malformed.
  repository.importCommits(100, kHour, [](int i) {
    std::map<std::string, std::string> files;
    // Components c1000 through c1129, 130 per commit, each file rewritten with the commit index so
    // every commit changes all of them.
    for (int c = 0; c < 130; ++c) files["c" + std::to_string(1000 + c) + "/f.txt"] = std::to_string(i) + "\n";
    return files;
  });
  ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<BoundedGitExecutor>())};
  auto snapshot = evaluator.evaluate(repository.root().string(), kHistoryEvaluatedAt);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_FALSE(snapshot->unavailableReason.has_value()) << *snapshot->unavailableReason;
  // 100 commits exist, 80 are read and 20 omitted, so coverage is Partial; 160 malformed entries
  // are 80 read commits times the 2 components dropped from each.
  EXPECT_EQ(snapshot->coverage,
            (FrictionCoverage{FrictionCoverage::Level::Partial, 100, 80, 20,
                              {"History was truncated: 20 commit(s) fall outside the bounded 80-commit window.",
                               "160 malformed path metadata entries were omitted."}}));
  // Every read commit touches 130 components, so all 80 are mass changes and nothing is left to
  // produce a finding.
  EXPECT_EQ(snapshot->excludedMassChangeCommits, 80);
  EXPECT_TRUE(snapshot->findings.empty());

  // Paths long enough that 80 commits overflow the history output cap.
  GitRepository flooded;
  flooded.importCommits(81, kHour, [](int i) {
    std::map<std::string, std::string> files;
    // Each path is about 405 bytes; 80 read commits times 20 paths times 405 bytes is about
    // 648,000 bytes, past the 524,288-byte history cap.
    for (int f = 0; f < 20; ++f) files["d/" + std::string(100, 'p') + "/" + std::string(100, 'q') + "/" + std::string(100, 'r') + "/" +
              std::string(100, 's') + std::to_string(f)] = std::to_string(i) + "\n";
    return files;
  });
  // The same evaluator is reused, so its cache already holds the bounded history's result from
  // above.
  auto flood = evaluator.evaluate(flooded.root().string(), kHistoryEvaluatedAt);
  ASSERT_TRUE(flood.has_value());
  EXPECT_EQ(flood->unavailableReason, "Git metadata exceeded the bounded output limit.");
  // Only the first evaluation stays cached; a result ending in an output flood adds no entry.
  EXPECT_EQ(evaluator.cacheSize(), 1u);  // the flood was not cached
}

}  // namespace
}  // namespace orvex::churn
