/*
 * Checks gitWorktreeDirectories against real repositories built by shell scripts,
 * worktreePathsOfListing against a hand-built NUL-separated listing, and the run bounds against
 * scripts that print too much, sleep, or ignore SIGTERM. Runs whose result must not depend on
 * machine load pass kPatientGit, so only git's answer and the output bound decide them.
 */
#include "plugins/progress/git_worktrees.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "plugins/progress/testing/scratch_tree.h"
#include "plugins/progress/testing/shell_script.h"

namespace orvex::progress {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ScratchTree;
using testing::shellIn;

// Tests that need a real git rely on it being found in one of these folders.
const Environment kSystemPath = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
// The real output bound with time enough for git however loaded the
// machine is, for runs whose outcome must not depend on it.
constexpr ToolBounds kPatientGit{60'000, 250, kGitBounds.outputLimit};

TEST(GitWorktrees, ListsTheRealWorktreesOfARepository) {
  ScratchTree tree;
  const fs::path root = fs::canonical(tree.root());
  tree.folder("repo");
  // Three worktrees are added besides the main one. The folder of "gone" is then removed, so git
  // still lists it but it is no real directory and is dropped. The name with a line feed survives
  // because the -z listing separates records with NUL bytes.
  shellIn(root / "repo",
          "git init -q -b main .\n"
          "git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first\n"
          "git worktree add -q ../feature -b feature\n"
          "git worktree add -q --detach ../gone\n"
          "git worktree add -q --detach \"../line\nfeed\"\n"
          "rm -rf ../gone\n");
  EXPECT_THAT(gitWorktreeDirectories(root / "repo", kSystemPath, kPatientGit),
              ElementsAre(root / "repo", root / "feature", root / "line\nfeed"));
  // From a worktree the same repository is listed.
  EXPECT_EQ(gitWorktreeDirectories(root / "feature", kSystemPath, kPatientGit).size(), 3u);
  // Not a repository: git exits 128, and there is nothing to list.
  EXPECT_THAT(gitWorktreeDirectories(tree.folder("plain"), kSystemPath, kPatientGit), ElementsAre());
}

TEST(GitWorktrees, ReadsOnlyAbsoluteWorktreeRecordsOfTheListing) {
  using namespace std::string_literals;
  // The s suffix applies to the whole concatenated literal, so the embedded NUL bytes stay inside
  // the std::string rather than ending it.
  const std::string listing = "worktree /repo\0HEAD 1234\0branch refs/heads/main\0\0"
                              "worktree /repo-feature/./x/..\0detached\0\0"
                              "worktree relative\0worktree \0bare\0worktree /bad\xff\0"s
                              "worktree /" + std::string(4096, 'p') + "\0"s +
                              "locked worktree /not\0worktree /ok/\0"s;
  // "/repo-feature/./x/.." normalises to "/repo-feature" and "/ok/" loses its trailing slash.
  // "relative", the empty path, the "\xff" path, the 4097-byte path, and the record that starts
  // with "locked" are all passed over.
  EXPECT_THAT(worktreePathsOfListing(listing), ElementsAre("/repo", "/repo-feature", "/ok"));
  // A path of exactly 4096 bytes, the value of kWorktreePathByteLimit, is kept, and so is a last
  // record with no closing NUL.
  EXPECT_THAT(worktreePathsOfListing("worktree /" + std::string(4095, 'p')), ElementsAre("/" + std::string(4095, 'p')));
}

// A stand-in git: `body` is its shell script.
Environment stubGit(const ScratchTree& tree, const std::string& body) {
  const fs::path git = tree.write("bin/git", "#!/bin/sh\n" + body + "\n");
  ::chmod(git.c_str(), 0755);
  // The script's folder comes after entries that hold no git, so the lookup has to go on past them
  // to find it.
  return {{"PATH", "/nowhere::" + tree.path("bin").string()}};
}

TEST(GitWorktrees, AGitThatMisbehavesYieldsNothing) {
  ScratchTree tree;
  const fs::path real = tree.folder("real");
  const Environment listing =
      stubGit(tree, "printf 'worktree %s\\0\\0worktree %s/missing\\0\\0' '" + real.string() + "' '" + real.string() +
                        "'; printf 'warning\\n' >&2");
  // The second listed path is not a directory, and the text written on standard error parses to no
  // worktree record, so only `real` is left.
  EXPECT_THAT(gitWorktreeDirectories(real, listing, kPatientGit), ElementsAre(real));
  // 300000 bytes is more than the 262,144-byte output limit, so the run fails even though the
  // script exits 0.
  EXPECT_THAT(gitWorktreeDirectories(real, stubGit(tree, "yes worktree | head -c 300000; exit 0"), kPatientGit),
              ElementsAre());
  // These two runs use the default bounds. The second ignores SIGTERM, so it lasts beyond the
  // grace period and has to be killed.
  EXPECT_THAT(gitWorktreeDirectories(real, stubGit(tree, "exec sleep 5")), ElementsAre());
  EXPECT_THAT(gitWorktreeDirectories(real, stubGit(tree, "trap '' TERM; sleep 5")), ElementsAre());

  // bin/git now holds the last script written, the one that ignores SIGTERM and sleeps.
  const auto big = runGit(tree.path("bin/git"), {}, real);
  ASSERT_FALSE(big);
  const auto* error = std::get_if<ProgressError>(&big.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ProgressErrorKind::CheckerTimedOut);  // the last stub sleeps
}

}  // namespace
}  // namespace orvex::progress
