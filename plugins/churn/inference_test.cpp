/*
 * Runs inferFrictionFindings and unavailableSnapshot on small synthetic histories built by linear
 * and on the self-test reference histories, always at the fixed instant kAt. Each test builds a
 * newest-first GitHistory, adjusts identity flags, truncation, malformed counts or single commits,
 * and checks confidence, coverage level, counterevidence order, ranking, the finding cap and exact
 * detail texts. Expected strings are compared verbatim, so any change to the wording inference
 * emits has to be mirrored here.
 */
#include "plugins/churn/inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/churn/self_test.h"

namespace orvex::churn {
namespace {

using ::testing::ElementsAre;
// kAt is the evaluation instant handed to every inference; kStart is the oldest synthetic commit's
// timestamp, and linear places commit i exactly i days after it.
constexpr Instant kAt = 1'800'000'000;
constexpr Instant kStart = 1'700'000'000;
// Both strings are counterevidence lines that inference emits word for word; the tests match them
// exactly, including punctuation.
const char* const kFewer = "Fewer than two independent non-volume signals were observed.";
const char* const kClean = "Git metadata cannot distinguish planned sequencing from friction.";

// Left-pads the decimal form of i with zeros to 40 characters, so rev(7) is 39 zeros followed by
// 7; distinct i always give distinct strings, which is all the fixtures rely on.
std::string rev(int i) {
  std::string hex = std::to_string(i);
  return std::string(40 - hex.size(), '0') + hex;
}

// A linear history, newest first, in which commit i touches the listed
// components at kStart + i days; every commit has its own tree.
GitHistory linear(const std::vector<std::vector<std::string>>& touched, GitIdentity identity = {}) {
  GitHistory history;
  history.identity = identity;
  // The head equals the newest commit's revision, because commit i is given rev(i + 1) and the
  // newest has i = n - 1.
  history.identity.head = rev(static_cast<int>(touched.size()));
  // totalCommits is raised to at least the number of commits read, so the default of 1 never
  // claims fewer commits than exist; a larger supplied value, such as 9 for four commits, is kept
  // so truncation can be exercised.
  if (history.identity.totalCommits < static_cast<std::int64_t>(touched.size())) {
    history.identity.totalCommits = static_cast<std::int64_t>(touched.size());
  }
  for (std::size_t i = 0; i < touched.size(); ++i) {
    CommitObservation commit;
    commit.revision = rev(static_cast<int>(i) + 1);
    commit.timestamp = kStart + static_cast<double>(i) * 86'400;
    // Every commit except the oldest names its predecessor as its sole parent, giving a plain
    // linear chain.
    if (i > 0) commit.parents = {rev(static_cast<int>(i))};
    // Offsetting by 1000 keeps trees distinct from the revisions and from each other, so no commit
    // restores an earlier tree and no revert topology arises.
    commit.tree = rev(1000 + static_cast<int>(i));
    // Each touch is one file with one addition and one deletion, so four touches add only 8 lines,
    // far below kChurnLines.
    for (const auto& name : touched[i]) commit.components.push_back({name, 1, 1, 1, 0, 0, 0});
    // Sorting keeps components ascending by name, which CommitObservation requires regardless of
    // the order the caller listed them.
    std::sort(commit.components.begin(), commit.components.end(),
              [](const ComponentChange& a, const ComponentChange& b) { return a.component < b.component; });
    commit.changedFiles = static_cast<std::int64_t>(touched[i].size());
    // Commits are built oldest first but inserted at the front, so the finished vector is newest
    // first as GitHistory expects.
    history.commits.insert(history.commits.begin(), commit);
  }
  return history;
}

// Each case changes one coverage input of an otherwise clean four-commit history; shallow, sparse,
// truncation and malformed entries make coverage partial and confidence medium, while a detached
// HEAD changes neither.
TEST(FrictionInferenceTest, ConfidenceFollowsSignalsAndHistory) {
  // Four daily touches: recurrence and rapid follow-up, two independent signals.
  const auto touched = std::vector<std::vector<std::string>>(4, {"a"});
  struct Case {
    const char* why;
    GitIdentity identity;
    bool truncated;
    std::int64_t malformed;
    FrictionConfidence confidence;
    FrictionCoverage::Level level;
  };
  // Identity initialisers follow GitIdentity's field order: head, detached, shallow, sparse,
  // totalCommits; the truncation case pairs totalCommits 9 with only four commits read.
  const Case cases[] = {
      {"clean", {}, false, 0, FrictionConfidence::High, FrictionCoverage::Level::Complete},
      {"shallow", {"", false, true, false, 4}, false, 0, FrictionConfidence::Medium, FrictionCoverage::Level::Partial},
      {"sparse", {"", false, false, true, 4}, false, 0, FrictionConfidence::Medium, FrictionCoverage::Level::Partial},
      {"detached", {"", true, false, false, 4}, false, 0, FrictionConfidence::High, FrictionCoverage::Level::Complete},
      {"more commits than read", {"", false, false, false, 9}, true, 0, FrictionConfidence::Medium,
       FrictionCoverage::Level::Partial},
      {"malformed entries", {}, false, 1, FrictionConfidence::Medium, FrictionCoverage::Level::Partial},
  };
  for (const auto& c : cases) {
    GitHistory history = linear(touched, c.identity);
    history.truncated = c.truncated;
    history.malformedEntries = c.malformed;
    const ChurnscopeSnapshot snapshot = inferFrictionFindings(history, kAt, false);
    ASSERT_EQ(snapshot.findings.size(), 1u) << c.why;
    EXPECT_EQ(snapshot.findings[0].confidence, c.confidence) << c.why;
    EXPECT_EQ(snapshot.coverage.level, c.level) << c.why;
  }
  const ChurnscopeSnapshot clean = inferFrictionFindings(linear(touched), kAt, false);
  EXPECT_THAT(clean.findings[0].counterevidence, ElementsAre(kClean));
  EXPECT_TRUE(clean.coverage.notes.empty());
  // A detached HEAD adds its own counterevidence line in place of the clean-history line, yet
  // confidence stays high.
  const ChurnscopeSnapshot detached = inferFrictionFindings(linear(touched, {"", true, false, false, 4}), kAt, false);
  EXPECT_THAT(detached.findings[0].counterevidence, ElementsAre("HEAD is detached; branch intent is not inferred."));
  // Three touches can never be high, even with two signals.
  const ChurnscopeSnapshot three = inferFrictionFindings(linear({{"a", "b"}, {"a", "b"}, {"a", "b"}}), kAt, false);
  ASSERT_FALSE(three.findings.empty());
  EXPECT_EQ(three.findings[0].confidence, FrictionConfidence::Medium);
}

TEST(FrictionInferenceTest, CounterevidenceKeepsTheFirstFive) {
  // Detached, shallow and sparse all at once, with 50 total commits, so there are more candidate
  // counterevidence lines than the cap keeps.
  GitHistory history = linear({{"a"}, {"a"}, {"a"}}, {"", true, true, true, 50});
  history.truncated = true;
  history.commits[0].excludedFiles = 2;
  // A copy of the newest commit, renamed and flagged as a mass change, goes in front; its one
  // excluded file adds to the two already set, giving the 3 reported below.
  CommitObservation mass = history.commits[0];
  mass.revision = rev(99);
  mass.massChange = true;
  mass.excludedFiles = 1;
  history.commits.insert(history.commits.begin(), mass);
  history.malformedEntries = 3;
  const ChurnscopeSnapshot snapshot = inferFrictionFindings(history, kAt, false);
  ASSERT_EQ(snapshot.findings.size(), 1u);
  // Six lines qualify here, and only the first five survive, so the detached-HEAD line is the one
  // dropped.
  EXPECT_THAT(snapshot.findings[0].counterevidence,
              ElementsAre(kFewer, "1 broad mass-change commit(s) were excluded.",
                          "3 generated or vendor file observation(s) were excluded.",
                          "The checkout is shallow, so earlier recurrence may be absent.",
                          "Sparse checkout metadata may omit component context."));
  // With four commits read (three plus the mass-change copy) and 50 reported, 50 - 4 = 46 commits
  // fall outside the window.
  EXPECT_THAT(snapshot.coverage.notes,
              ElementsAre("History was truncated: 46 commit(s) fall outside the bounded 80-commit window.",
                          "3 malformed path metadata entries were omitted.",
                          "The local repository reports shallow history.",
                          "The local repository reports sparse checkout mode."));
  // A count of exactly one switches the note to singular wording.
  history.malformedEntries = 1;
  EXPECT_EQ(inferFrictionFindings(history, kAt, false).coverage.notes[1], "1 malformed path metadata entry was omitted.");
}

TEST(FrictionInferenceTest, RankingAndTheFindingCap) {
  // Nine components each touched daily four times; component "c0" also
  // co-changes with "c1" and so carries one more signal.
  std::vector<std::vector<std::string>> touched(4);
  // Names are pushed from c8 down to c0; linear sorts them, and pop_back later removes c0, the
  // last one pushed.
  for (auto& commit : touched) {
    for (int c = 8; c >= 0; --c) commit.push_back("c" + std::to_string(c));
  }
  // Nine components together in every commit all co-change: every finding
  // has three signals, and the names decide.
  ChurnscopeSnapshot snapshot = inferFrictionFindings(linear(touched), kAt, false);
  // Nine components qualify but only eight findings are kept; with equal confidence and signal
  // counts the ascending name decides, so c8 is cut and findingsTruncated is set.
  ASSERT_EQ(snapshot.findings.size(), 8u);
  EXPECT_TRUE(snapshot.findingsTruncated);
  EXPECT_EQ(snapshot.findings.front().component, "c0");
  EXPECT_EQ(snapshot.findings.back().component, "c7");
  // Signals are listed in ascending order of their kind text, as the reference test also shows, so
  // coChange comes first here.
  const auto& coChange = snapshot.findings.front().signals[0];
  EXPECT_EQ(coChange.kind, FrictionSignalKind::CoChange);
  EXPECT_EQ(coChange.detail, "4 observations also touched c1.");  // equal counts: the smaller name
  for (auto& commit : touched) commit.pop_back();  // drop c0: eight findings, all kept
  snapshot = inferFrictionFindings(linear(touched), kAt, false);
  EXPECT_EQ(snapshot.findings.size(), 8u);
  EXPECT_FALSE(snapshot.findingsTruncated);

  // The reference history: Sources/Volume adds a churn signal to the four
  // the other two share, and those two are equal up to their names.
  snapshot = inferFrictionFindings(makeReferenceHistory(), kAt, false);
  std::vector<std::string> order;
  for (const auto& f : snapshot.findings) {
    order.push_back(f.component + " " + std::string(confidenceText(f.confidence)) + " " +
                    std::to_string(f.signals.size()));
  }
  EXPECT_THAT(order, ElementsAre("Sources/Volume high 5", "Sources/Feature high 4", "Tests/Feature high 4"));
  // Confidence ranks first: "v" has as many signals as "a" (co-change and
  // churn) but only three observations, so it stays medium.
  GitHistory withVolume = linear({{"a", "v"}, {"a"}, {"a", "v"}, {"a", "v"}});
  for (auto& commit : withVolume.commits) {
    for (auto& change : commit.components) {
      if (change.component == "v") change.additions = 300;
    }
    // Commit i moves from kStart + i days to kStart + 10·i days, far beyond the two-day rapid
    // follow-up limit.
    commit.timestamp = kStart + (commit.timestamp - kStart) * 10;  // ten days apart: no rapid pairs
  }
  snapshot = inferFrictionFindings(withVolume, kAt, false);
  order.clear();
  for (const auto& f : snapshot.findings) order.push_back(f.component + " " + std::string(confidenceText(f.confidence)));
  EXPECT_THAT(order, ElementsAre("a high", "v medium"));
  EXPECT_EQ(snapshot.findings[1].signals.size(), 2u);
}

TEST(FrictionInferenceTest, UnavailableSnapshotAndEquality) {
  const ChurnscopeSnapshot snapshot = unavailableSnapshot(ChurnscopeError::of(ChurnscopeError::Kind::GitTimedOut), kAt);
  ChurnscopeSnapshot expected;
  expected.evaluatedAt = kAt;
  expected.requestedWindow = 80;
  // Coverage fields in order: level, expectedCommits, observed, omitted, notes; the unavailable
  // reason is also the only coverage note.
  expected.coverage = {FrictionCoverage::Level::Unavailable, std::nullopt, 0, 0,
                       {"A bounded read-only Git metadata query timed out."}};
  expected.unavailableReason = "A bounded read-only Git metadata query timed out.";
  EXPECT_EQ(snapshot, expected);
  // Equality compares every field, so cacheHit alone, or a one-millisecond shift in evaluatedAt,
  // makes snapshots unequal.
  ChurnscopeSnapshot hit = expected;
  hit.cacheHit = true;
  EXPECT_NE(hit, expected);
  ChurnscopeSnapshot later = expected;
  later.evaluatedAt += 0.001;
  EXPECT_NE(later, expected);
  // Parsing is case-sensitive: only the exact camel-case text printed for a kind or level parses
  // back.
  EXPECT_EQ(signalKindFromText("rapidFollowUp"), FrictionSignalKind::RapidFollowUp);
  EXPECT_EQ(signalKindFromText("rapidfollowup"), std::nullopt);
  EXPECT_EQ(coverageLevelFromText("Partial"), std::nullopt);
  // A revision listed twice is not git's output, but inference still answers.
  GitHistory repeated = linear({{"a"}, {"a"}, {"a"}, {"a"}});
  // The copy is appended at the back, so the newest commit's revision reappears in the oldest
  // position.
  repeated.commits.push_back(repeated.commits.front());
  EXPECT_FALSE(inferFrictionFindings(repeated, kAt, false).findings.empty());
}

TEST(FrictionInferenceTest, ReferenceHistory) {
  const ChurnscopeSnapshot snapshot = inferFrictionFindings(makeReferenceHistory(), kAt, false);
  ASSERT_EQ(snapshot.findings.size(), 3u);
  const FrictionFinding& feature = snapshot.findings[1];
  EXPECT_EQ(feature.component, "Sources/Feature");
  EXPECT_EQ(feature.confidence, FrictionConfidence::High);
  std::vector<std::string> kinds;
  for (const auto& s : feature.signals) kinds.emplace_back(signalKindText(s.kind));
  EXPECT_THAT(kinds, ElementsAre("coChange", "rapidFollowUp", "recurrence", "revertTopology"));
  EXPECT_EQ(feature.signals[0].detail, "4 observations also touched Sources/Volume.");
  // The first and last touches of Sources/Feature lie 432000 seconds, five days, apart.
  EXPECT_EQ(feature.firstObserved, 1'700'000'000);
  EXPECT_EQ(feature.lastObserved, 1'700'432'000);
  // A history whose only signal is volume gives one low-confidence finding, led by the
  // fewer-signals counterevidence line.
  const ChurnscopeSnapshot volume = inferFrictionFindings(makeVolumeOnlyHistory(), kAt, false);
  ASSERT_EQ(volume.findings.size(), 1u);
  EXPECT_EQ(volume.findings[0].confidence, FrictionConfidence::Low);
  EXPECT_EQ(volume.findings[0].signals[0].detail, "1200 added or deleted lines in the observed window.");
  EXPECT_EQ(volume.findings[0].counterevidence.front(), kFewer);
}

}  // namespace
}  // namespace orvex::churn
