/*
 * Tests the evaluator with FixtureExecutor, which answers each GitMetadataQuery with a scripted
 * output or error, and with real repositories. The fixture tests use the system temporary
 * directory as the workspace, since it passes validation and the fixture answers ignore its
 * contents. Cases show which answers make a snapshot unavailable and with which note. Cache tests
 * count history queries through CoverageIdentityExecutor, whose reported commit count changes the
 * cache key. The real-repository tests check directory validation and how the cache follows head,
 * sparse and shallow changes and new commits.
 */
#include "plugins/churn/evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/churn/self_test.h"
#include "plugins/churn/testing/git_repository.h"

namespace orvex::churn {
namespace {

namespace fs = std::filesystem;
using Q = GitMetadataQuery;
using Outputs = std::map<GitMetadataQuery, FixtureExecutor::Result>;
// A fixed instant, in seconds, for every evaluation here.
constexpr Instant kNow = 1'800'000'000;

std::string tmp() { return fs::temp_directory_path().string(); }

// Validation cannot fail on the temporary directory, so a value is expected. On failure an empty
// snapshot is returned so the calling test can go on.
ChurnscopeSnapshot evaluateWith(const Outputs& outputs) {
  ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<FixtureExecutor>(outputs))};
  auto snapshot = evaluator.evaluate(tmp(), kNow);
  EXPECT_TRUE(snapshot.has_value());
  return snapshot ? *snapshot : ChurnscopeSnapshot{};
}

// Each case swaps one query's answer into a valid fixture. An empty reason means the snapshot
// evaluates; otherwise it must be unavailable, with no head, Unavailable coverage and that reason
// as its only note.
TEST(ReadIdentityTest, RulesOfTheFiveQueries) {
  const std::string failed = "A bounded read-only Git metadata query failed.";
  const struct {
    const char* why;
    Q query;
    FixtureExecutor::Result answer;
    std::optional<std::string> reason;  // absent: evaluated
  } cases[] = {
      {"39-digit head", Q::of(Q::Kind::Head), GitCommandOutput{0, std::string(39, 'a') + "\n"}, failed},
      {"41-digit head", Q::of(Q::Kind::Head), GitCommandOutput{0, std::string(41, 'a') + "\n"}, failed},
      {"non-hex head", Q::of(Q::Kind::Head), GitCommandOutput{0, std::string(39, 'a') + "g\n"}, failed},
      {"head status 1", Q::of(Q::Kind::Head), GitCommandOutput{1, std::string(40, 'a') + "\n"}, failed},
      {"upper-case head", Q::of(Q::Kind::Head), GitCommandOutput{0, std::string(40, 'A') + "\n"}, std::nullopt},
      {"64-digit head", Q::of(Q::Kind::Head), GitCommandOutput{0, std::string(64, 'a')}, std::nullopt},
      {"detached", Q::of(Q::Kind::Branch), GitCommandOutput{1, ""}, std::nullopt},
      {"sparse setting absent", Q::of(Q::Kind::Sparse), GitCommandOutput{1, ""}, std::nullopt},
      {"shallow status 1", Q::of(Q::Kind::Shallow), GitCommandOutput{1, "false\n"}, failed},
      {"shallow not UTF-8", Q::of(Q::Kind::Shallow), GitCommandOutput{0, "\xff"}, failed},
      {"zero commits", Q::of(Q::Kind::TotalCommits), GitCommandOutput{0, "0\n"}, failed},
      {"count not a number", Q::of(Q::Kind::TotalCommits), GitCommandOutput{0, "2 commits\n"}, failed},
      {"count overflows", Q::of(Q::Kind::TotalCommits), GitCommandOutput{0, "99999999999999999999\n"}, failed},
      {"count with plus sign", Q::of(Q::Kind::TotalCommits), GitCommandOutput{0, "+2\n"}, std::nullopt},
      {"count status 1", Q::of(Q::Kind::TotalCommits), GitCommandOutput{1, "2\n"}, failed},
      {"branch times out", Q::of(Q::Kind::Branch), ChurnscopeError::of(ChurnscopeError::Kind::GitTimedOut),
       "A bounded read-only Git metadata query timed out."},
      {"history status 1", Q::history(80), GitCommandOutput{1, ""}, failed},
      {"history malformed", Q::history(80), GitCommandOutput{0, "garbage"}, "Bounded Git metadata was malformed."},
      {"history floods", Q::history(80), ChurnscopeError::of(ChurnscopeError::Kind::GitOutputFlood),
       "Git metadata exceeded the bounded output limit."},
  };
  for (const auto& c : cases) {
    Outputs outputs = makeFixtureRepositoryOutputs();
    outputs[c.query] = c.answer;
    const ChurnscopeSnapshot snapshot = evaluateWith(outputs);
    EXPECT_EQ(snapshot.unavailableReason, c.reason) << c.why;
    if (c.reason) {
      EXPECT_FALSE(snapshot.head.has_value()) << c.why;
      EXPECT_EQ(snapshot.coverage.level, FrictionCoverage::Level::Unavailable) << c.why;
      EXPECT_EQ(snapshot.coverage.notes, std::vector<std::string>{*c.reason}) << c.why;
    }
  }
  // A direct readIdentity call shows the normalizing: the head is lowered, status 128 on the
  // branch query means detached, " true \n" counts as shallow, "TRUE" does not count as sparse,
  // and the count is the fixture's 2.
  Outputs outputs = makeFixtureRepositoryOutputs();
  outputs[Q::of(Q::Kind::Head)] = GitCommandOutput{0, std::string(40, 'A') + "\n"};
  outputs[Q::of(Q::Kind::Branch)] = GitCommandOutput{128, ""};
  outputs[Q::of(Q::Kind::Sparse)] = GitCommandOutput{0, "TRUE\n"};
  outputs[Q::of(Q::Kind::Shallow)] = GitCommandOutput{0, " true \n"};
  auto identity = FrictionGitCollector(std::make_shared<FixtureExecutor>(outputs)).readIdentity(tmp(), nullptr);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, (GitIdentity{std::string(40, 'a'), true, true, false, 2}));
}

TEST(EvaluatorCacheTest, LeastRecentlyUsedHistoryIsEvicted) {
  auto coverage = std::make_shared<CoverageIdentityExecutor>(
      std::make_shared<FixtureExecutor>(makeFixtureRepositoryOutputs()));
  ChurnscopeEvaluator evaluator{FrictionGitCollector(coverage)};
  // Setting totalCommits before each call changes the cache key without changing the head.
  auto evaluate = [&](std::int64_t total) {
    coverage->totalCommits = total;
    auto snapshot = evaluator.evaluate(tmp(), kNow);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot && snapshot->cacheHit;
  };
  // Each total of 2 to 5 is a new key, so there are four misses and four history queries, filling
  // the cache.
  for (std::int64_t total : {2, 3, 4, 5}) EXPECT_FALSE(evaluate(total));
  EXPECT_TRUE(evaluate(2));   // 2 is now the most recently used
  EXPECT_FALSE(evaluate(6));  // a fifth key evicts 3, not 2
  EXPECT_EQ(evaluator.cacheSize(), 4u);
  EXPECT_EQ(evaluator.cacheOrder().size(), 4u);
  EXPECT_TRUE(evaluate(2));
  EXPECT_TRUE(evaluate(4));
  // Five history queries so far: four for 2 to 5 and one for 6. The hits on 2 and 4 added none.
  EXPECT_EQ(coverage->historyExecutions, 5);
  // The order is now 5, 6, 2, 4, so inserting 3 again evicts 5 and costs a sixth query.
  EXPECT_FALSE(evaluate(3));
  EXPECT_EQ(coverage->historyExecutions, 6);
}

TEST(EvaluatorCacheTest, UnavailableEvaluationsAreNeverCached) {
  Outputs outputs = makeFixtureRepositoryOutputs();
  // Unparseable history output fails each time, so both evaluations query history and nothing is
  // kept.
  outputs[Q::history(80)] = GitCommandOutput{0, "garbage"};
  auto base = std::make_shared<FixtureExecutor>(outputs);
  auto counting = std::make_shared<CoverageIdentityExecutor>(base);
  ChurnscopeEvaluator evaluator{FrictionGitCollector(counting)};
  for (int i = 0; i < 2; ++i) {
    auto snapshot = evaluator.evaluate(tmp(), kNow);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->unavailableReason.has_value());
  }
  EXPECT_EQ(counting->historyExecutions, 2);
  EXPECT_EQ(evaluator.cacheSize(), 0u);
  EXPECT_TRUE(evaluator.cacheOrder().empty());
}

TEST(ValidateWorkspaceTest, OnlyReadableRealDirectories) {
  testing::GitRepository repository;
  const fs::path scratch = fs::canonical(repository.scratch());
  fs::create_directories(scratch / "real/inner");
  fs::create_directory_symlink(scratch / "real", scratch / "linked");
  std::ofstream(scratch / "file") << "x";
  fs::create_directories(scratch / "closed");
  fs::permissions(scratch / "closed", fs::perms::none);

  // Dot segments and a trailing slash are removed before the path is checked.
  EXPECT_EQ(validateWorkspace((scratch / "real/./inner/../inner/").string()), (scratch / "real/inner").string());
  // A real directory below a linked parent is evaluated under its resolved path.
  EXPECT_EQ(validateWorkspace((scratch / "linked/inner").string()), (scratch / "real/inner").string());
  // The link itself and a regular file are both rejected with the public InvalidWorkspace error.
  for (const char* invalid : {"linked", "file"}) {
    auto checked = validateWorkspace((scratch / invalid).string());
    ASSERT_FALSE(checked.has_value()) << invalid;
    EXPECT_EQ(checked.error().publicError, ChurnscopeError::of(ChurnscopeError::Kind::InvalidWorkspace)) << invalid;
  }
  if (::geteuid() != 0) {  // root reads every directory
    auto closed = validateWorkspace((scratch / "closed").string());
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().publicError.has_value());
  }
  fs::permissions(scratch / "closed", fs::perms::owner_all);
  auto missing = validateWorkspace((scratch / "missing").string());
  ASSERT_FALSE(missing.has_value());
  // A missing path fails at lstat, so no public error is attached.
  EXPECT_FALSE(missing.error().publicError.has_value());
}

// The cache against a real repository as it changes under the evaluator.
TEST(EvaluatorRealGitTest, CacheFollowsHeadFlagsAndCount) {
  testing::GitRepository repository;
  // Two commits give the repository a head and a count of 2 for the identity queries.
  repository.commit(testing::kBaseTime, {{"src/a.txt", "1"}});
  repository.commit(testing::kBaseTime + 60, {{"src/a.txt", "2"}});
  const std::string workspace = repository.root().string();
  ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<BoundedGitExecutor>())};
  auto look = [&] {
    auto snapshot = evaluator.evaluate(workspace, kNow);
    EXPECT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->unavailableReason.has_value()) << *snapshot->unavailableReason;
    return *snapshot;
  };
  // The first look queries history; the second has the same key and reuses it.
  EXPECT_FALSE(look().cacheHit);
  EXPECT_TRUE(look().cacheHit);
  // Detached at the same commit: the key holds no detached flag.
  repository.git({"checkout", "-q", "--detach"});
  ChurnscopeSnapshot detached = look();
  EXPECT_TRUE(detached.cacheHit);
  // Even on a hit, the detached flag comes from the freshly read identity.
  EXPECT_TRUE(detached.detached);
  repository.git({"config", "core.sparseCheckout", "true"});
  ChurnscopeSnapshot sparse = look();
  // Turning on sparse checkout changes the key, so the history is queried again and coverage drops
  // to Partial.
  EXPECT_FALSE(sparse.cacheHit);
  EXPECT_TRUE(sparse.sparse);
  EXPECT_EQ(sparse.coverage.level, FrictionCoverage::Level::Partial);
  repository.git({"config", "core.sparseCheckout", "false"});
  // Switching sparse off restores the first key, which is still in the four-entry cache.
  EXPECT_TRUE(look().cacheHit);
  repository.git({"checkout", "-q", "main"});
  repository.commit(testing::kBaseTime + 120, {{"src/a.txt", "3"}});
  ChurnscopeSnapshot moved = look();
  // The new commit changes both the head and the count, so the cache misses and three commits are
  // observed.
  EXPECT_FALSE(moved.cacheHit);
  EXPECT_EQ(moved.coverage.observedCommits, 3);

  // A shallow clone of the same history.
  const fs::path clone = repository.scratch() / "shallow";
  // A depth-2 clone reports shallow history, which changes the key and adds the shallow note with
  // Partial coverage.
  repository.git({"clone", "-q", "--depth", "2", "file://" + workspace, clone.string()});
  auto shallow = evaluator.evaluate(clone.string(), kNow);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_TRUE(shallow->shallow);
  EXPECT_FALSE(shallow->cacheHit);
  EXPECT_EQ(shallow->coverage.level, FrictionCoverage::Level::Partial);
  EXPECT_THAT(shallow->coverage.notes, ::testing::Contains("The local repository reports shallow history."));

  // An empty repository has no HEAD: unavailable, not a failure.
  testing::GitRepository empty;
  auto none = evaluator.evaluate(empty.root().string(), kNow);
  ASSERT_TRUE(none.has_value());
  // With no head, the head query fails; the result is an unavailable snapshot with the generic
  // query-failed note, not an error.
  EXPECT_EQ(none->unavailableReason, "A bounded read-only Git metadata query failed.");
}

}  // namespace
}  // namespace orvex::churn
