/*
 * Tests the repository reader at two levels: the pure parsers, fed NUL-separated byte strings, and
 * whole snapshots taken over a real temporary git repository that TestRepository builds. The
 * Snapshots fixture keeps one WorktreeRepository across calls, so its dirty cache and cursor carry
 * over from one take to the next. Tests move the time passed to snapshot forward by hand to drive
 * the rotating window and the freshness limit. The wall clock is never read.
 */
#include "plugins/worktrees/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugins/worktrees/testing/test_repository.h"

namespace orvex::branchyard {
namespace {

using namespace std::string_literals;
using testing::TestRepository;

// Each block starts with a "worktree" field and ends with an empty field, that is two NULs in a
// row. The "s" suffix makes the literal a std::string so the embedded NULs survive. The four
// blocks are: a plain branch, a locked and prunable one with reasons, a bare one with no HEAD, and
// a detached locked one.
TEST(WorktreePorcelain, ReadsBlocksFlagsAndBranches) {
  const std::string listing =
      "worktree /r\0HEAD 1111\0branch refs/heads/main\0\0"
      "worktree /r.locked\0HEAD 2222\0branch refs/heads/feature/x\0locked because\0prunable gitdir file points nowhere\0\0"
      "worktree /r.bare\0bare\0\0"
      "worktree /r.detached\0HEAD 3333\0detached\0locked\0\0"s;
  const std::vector<WorktreeRecord> records = parseWorktreePorcelain(listing);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].path, "/r");
  EXPECT_EQ(records[0].head, "1111");
  // The "refs/heads/" prefix is stripped, so nested names such as feature/x keep their slash.
  EXPECT_EQ(records[0].branch, "main");
  EXPECT_FALSE(records[0].locked || records[0].prunable);
  EXPECT_EQ(records[1].branch, "feature/x");
  EXPECT_TRUE(records[1].locked && records[1].prunable);
  // The bare block has no HEAD field, so head stays empty and branch stays unset.
  EXPECT_EQ(records[2].head, "");
  EXPECT_EQ(records[2].branch, std::nullopt);
  EXPECT_EQ(records[3].branch, std::nullopt);
  EXPECT_TRUE(records[3].locked);
  // Fields that the snapshot fills in later keep their defaults after parsing.
  EXPECT_EQ(records[0].commitDate, kDistantPast);
  EXPECT_EQ(records[0].dirty, std::nullopt);

  // Lines before the first worktree fill no record; an unended last block counts.
  const auto loose = parseWorktreePorcelain("HEAD 9\0branch refs/heads/x\0worktree /only\0HEAD 1"s);
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose.front().branch, std::nullopt);
  EXPECT_EQ(loose.front().head, "1");
  EXPECT_TRUE(parseWorktreePorcelain("").empty());
  // A path or branch that is not UTF-8 is one more worktree, bytes kept.
  const auto odd = parseWorktreePorcelain("worktree /a\xff\0branch refs/heads/b\xfe\0\0worktree /c\0"s);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd.front().path, "/a\xff");
  EXPECT_EQ(odd.front().branch, "b\xfe");
}

// Only three names survive. These are main, feature (its second line wins) and "bad\xff". The
// rejected lines are: the empty line, the date "soon", a date with a leading space, one count,
// three counts, a count too large for int64, and a line missing the count field.
TEST(RefStates, KeepsOnlyWellFormedLines) {
  const std::string listing =
      "main\0abc\0" "1700000000\0" "0 0\n"
      "feature\0def\0" "1700000100.5\0" "+3 -1\n"
      "\n"
      "nodate\0abc\0soon\0" "1 1\n"
      "spaced\0abc\0 17\0" "1 1\n"
      "onecount\0abc\0" "17\0" "4\n"
      "threecounts\0abc\0" "17\0" "1 2 3\n"
      "huge\0abc\0" "17\0" "99999999999999999999 0\n"
      "short\0abc\0" "17\n"
      "bad\xff\0abc\0" "17\0" "1 1\n"
      "feature\0def\0" "1700000200\0" "  5   6 \n"s;
  const auto states = parseRefStates(listing);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states.at("bad\xff").ahead, 1);  // a name that is not UTF-8 is still a branch
  EXPECT_EQ(states.at("main").date, 1700000000);
  EXPECT_EQ(states.at("main").ahead, 0);
  // A name seen twice keeps the later line.
  EXPECT_EQ(states.at("feature").date, 1700000200);
  // Extra spaces around the two counts are accepted, so "  5   6 " reads as 5 and 6.
  EXPECT_EQ(states.at("feature").ahead, 5);
  EXPECT_EQ(states.at("feature").behind, 6);
  // Counts may carry a sign: "+3 -1" parses to ahead 3 and behind -1.
  EXPECT_EQ(parseRefStates("x\0o\0" "1\0" "+3 -1\n"s).at("x").behind, -1);
  // parseRefDates pairs each date with the tip's object name in .second.
  EXPECT_EQ(parseRefDates("x\0obj\0" "12\n"s).at("x").second, "obj");
}

class Snapshots : public ::testing::Test {
 protected:
  TestRepository repo;
  WorktreeRepository repository;
  const Seconds now = 1'800'000'000;

  // Empty dir means the main worktree. On error the test is marked failed and an empty snapshot is
  // returned, so later lookups fail by report rather than crash.
  RepositorySnapshot take(Seconds at, std::int64_t budget = kDirtyCheckBudget, const std::string& dir = "") {
    auto snap = repository.snapshot(dir.empty() ? repo.root() : dir, at, budget);
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().userFacingDescription().value_or("platform"));
    return snap ? *snap : RepositorySnapshot{};
  }
  // An unknown path adds a failure and returns a static default record so the test can go on.
  static const WorktreeRecord& at(const RepositorySnapshot& s, const std::string& path) {
    for (const WorktreeRecord& w : s.worktrees) {
      if (w.path == path) return w;
    }
    static const WorktreeRecord none;
    ADD_FAILURE() << "no worktree " << path;
    return none;
  }
};

// feature gets two commits and main then gets one more, so feature is 2 ahead and 1 behind. done
// has no commits of its own, so it is merged yet 1 behind. detached has no branch and so no
// distance. lonely is a branch with no worktree.
TEST_F(Snapshots, ReadsWorktreesDistancesAndMergedState) {
  const std::string feature = repo.addWorktree("feature", "app.feature");
  repo.commit("f1", feature);
  repo.commit("f2", feature);
  const std::string done = repo.addWorktree("done", "app.done");
  const std::string detached = repo.addDetached("app.detached");
  repo.commit("main moves on");
  repo.git({"branch", "lonely"});
  repo.git({"worktree", "lock", "--reason", "usb disk", done});

  // From inside a worktree the whole repository is read.
  const RepositorySnapshot s = take(now, kDirtyCheckBudget, feature + "/.");
  EXPECT_EQ(s.root, feature);
  EXPECT_EQ(s.commonDirectory, repo.root() + "/.git");
  EXPECT_EQ(s.targetBranch, "main");
  EXPECT_EQ(s.branches, (std::set<std::string>{"done", "feature", "lonely", "main"}));
  ASSERT_EQ(s.worktrees.size(), 4u);
  // The main worktree is listed first.
  EXPECT_EQ(s.worktrees.front().path, repo.root());
  EXPECT_TRUE(at(s, repo.root()).merged);
  EXPECT_EQ(at(s, feature).ahead, 2);
  EXPECT_EQ(at(s, feature).behind, 1);
  EXPECT_FALSE(at(s, feature).merged);
  EXPECT_TRUE(at(s, done).merged);
  EXPECT_TRUE(at(s, done).locked);
  EXPECT_EQ(at(s, done).behind, 1);
  EXPECT_EQ(at(s, feature).commitDate, 1704164645);  // the fixture's commit date
  // For a branch, updatedAt follows the tip date; the detached worktree keeps kDistantPast.
  EXPECT_EQ(at(s, feature).updatedAt, at(s, feature).commitDate);
  EXPECT_FALSE(at(s, detached).merged);
  EXPECT_EQ(at(s, detached).ahead, 0);
  EXPECT_EQ(at(s, detached).updatedAt, kDistantPast);
}

// The order is: the configured key if that branch exists, else the main worktree's branch, else a
// branch literally named main. If none applies, snapshot fails with invalidBranch.
TEST_F(Snapshots, TheTargetComesFromConfigurationThenTheFirstWorktreeThenMain) {
  repo.addWorktree("feature", "app.feature");
  repo.git({"config", "--local", kTargetBranchKey, "feature"});
  EXPECT_EQ(take(now).targetBranch, "feature");
  // A configured target that no longer exists falls back to the main worktree's branch.
  repo.git({"config", "--local", kTargetBranchKey, "gone"});
  EXPECT_EQ(take(now).targetBranch, "main");
  repo.git({"config", "--local", "--unset", kTargetBranchKey});
  // Detaching the main worktree leaves it with no branch, so only the branch named main can still
  // supply the target.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(take(now).targetBranch, "main");
  // After the rename, no rule matches.
  repo.git({"branch", "-m", "main", "trunk"});
  auto none = repository.snapshot(repo.root(), now, kDirtyCheckBudget);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), BranchyardError::invalidBranch());
}

// Git's own message is carried in the error text, with kind CommandFailed.
TEST_F(Snapshots, AFolderOutsideARepositoryReportsGitsComplaint) {
  auto outside = repository.snapshot(repo.path("home"), now, kDirtyCheckBudget);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, BranchyardError::Kind::CommandFailed);
  EXPECT_NE(outside.error().text.find("not a git repository"), std::string::npos) << outside.error().text;
}

// Ten worktrees with budget 4. The first take checks 0–3 and the cursor goes to 4. At +61 it
// checks 4–7 and the cursor goes to 8. At +122 it checks 8, 9, 0, 1 and the cursor wraps to 2, so
// paths[0] is rechecked while paths[2] keeps its first time. At +183 it checks 2–5 and the cursor
// goes to 6.
TEST_F(Snapshots, TheDirtyWindowRotatesThroughTheWorktrees) {
  std::vector<std::string> paths = {repo.root()};
  for (int i = 1; i < 10; ++i) paths.push_back(repo.addWorktree("b" + std::to_string(i), "wt" + std::to_string(i)));
  const auto checked = [&] {
    std::vector<int> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (repository.dirtyCache().contains(paths[i])) out.push_back(static_cast<int>(i));
    }
    return out;
  };
  // Every worktree has the same tip date, so the window walks them in listing order.
  take(now);
  EXPECT_EQ(checked(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(repository.dirtyCursor(), 4);
  take(now + 61);
  EXPECT_EQ(checked(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(repository.dirtyCursor(), 8);
  take(now + 122);
  EXPECT_EQ(repository.dirtyCache().at(paths[0]).checkedAt, now + 122);
  EXPECT_EQ(repository.dirtyCache().at(paths[2]).checkedAt, now);
  EXPECT_EQ(repository.dirtyCursor(), 2);
  take(now + 183);
  EXPECT_EQ(repository.dirtyCursor(), 6);
}

// A result from now is still used at +59 after an untracked file appears, but at +60 it is
// rechecked. So a result is fresh only while younger than 60 s, and untracked files count as
// changes.
TEST_F(Snapshots, AFreshCheckIsReusedForSixtySeconds) {
  const std::string feature = repo.addWorktree("feature", "app.feature");
  const RepositorySnapshot first = take(now);
  EXPECT_EQ(at(first, feature).dirty, false);
  TestRepository::write(feature, "new.txt", "untracked");
  EXPECT_EQ(at(take(now + 59), feature).dirty, false);
  EXPECT_EQ(at(take(now + 60), feature).dirty, true);
  // isDirty skips the cache, so it answers from the current files.
  EXPECT_EQ(repository.isDirty(feature), true);
  EXPECT_EQ(repository.isDirty(repo.root()), false);
}

// never is removed before the first take, so git marks it prunable and it is never checked,
// leaving dirty unset. gone is checked at now; once removed, it keeps that answer and its
// checkedAt.
TEST_F(Snapshots, AMissingWorktreeKeepsWhatWasKnown) {
  const std::string gone = repo.addWorktree("gone", "app.gone");
  const std::string never = repo.addWorktree("never", "app.never");
  std::filesystem::remove_all(never);
  take(now);
  // Once git calls the folder prunable it is no longer checked, but keeps its last answer.
  EXPECT_EQ(repository.dirtyCache().at(gone).dirty, false);
  std::filesystem::remove_all(gone);
  const RepositorySnapshot later = take(now + 120);
  EXPECT_TRUE(at(later, gone).prunable);
  EXPECT_EQ(at(later, gone).dirty, false);
  EXPECT_EQ(repository.dirtyCache().at(gone).checkedAt, now);
  EXPECT_EQ(at(later, never).dirty, std::nullopt);
}

}  // namespace
}  // namespace orvex::branchyard
