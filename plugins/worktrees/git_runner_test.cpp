/*
 * Exercises the bounded child runner and its result helpers by running small shell scripts and
 * standard tools as children. The sh helper wraps runBounded around /bin/sh -c, so each case picks
 * its own output limit and time limit. Output past a bound, a child past its time and pipes held
 * open after exit all come back as the single kBounds error, while exit status and signals come
 * back as results. Further cases fix the child's environment, the git argument prefix, and how
 * firstLine, firstLineIfSucceeded and requireSuccess read a CommandResult.
 */
#include "plugins/worktrees/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvex::branchyard {
namespace {

// The defaults are the git output limit and 20 seconds, so cases about the output bound are not
// cut short by the clock.
std::expected<CommandResult, BranchyardError> sh(const std::string& script, std::size_t limit = kGitOutputLimit,
                                                 double seconds = 20.0) {
  // No working directory is given, so the child starts wherever the test runs.
  return runBounded("/bin/sh", {"-c", script}, std::nullopt, limit, seconds);
}

// Every bound, time-limit and held-pipe failure below is compared against this one value.
const BranchyardError kBounds = BranchyardError::commandFailed(kGitBoundsMessage);

TEST(GitRunner, OutputUpToTheLimitIsKeptAndOneByteMoreFailsTheRun) {
  // Exactly kGitOutputLimit bytes of zeros, as the size check below confirms, so the run succeeds
  // with every byte kept.
  auto exact = sh("head -c 2097152 /dev/zero");
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->stdoutBytes.size(), kGitOutputLimit);
  EXPECT_EQ(exact->status, 0);
  // One byte past the limit fails the whole run instead of returning truncated output.
  EXPECT_EQ(sh("head -c 2097153 /dev/zero").error(), kBounds);
  // Standard error has its own, smaller bound, even with little output.
  EXPECT_EQ(sh("printf ok; head -c 65537 /dev/zero >&2").error(), kBounds);
  // Standard error at exactly kErrorCaptureBytes still succeeds and is kept whole.
  auto errorsAtBound = sh("head -c 65536 /dev/zero >&2");
  ASSERT_TRUE(errorsAtBound);
  EXPECT_EQ(errorsAtBound->stderrBytes.size(), kErrorCaptureBytes);
  // A child that never stops writing is stopped at the bound, not at the time limit.
  EXPECT_EQ(sh("exec yes", 1000, 600.0).error(), kBounds);
}

TEST(GitRunner, AChildPastItsTimeLimitIsStoppedEvenWhenItIgnoresTerm) {
  // With a 0.3 second limit, a child that ignores SIGTERM must still end, so the runner has to
  // follow the request with a kill.
  EXPECT_EQ(sh("trap '' TERM; while :; do sleep 0.05; done", kGitOutputLimit, 0.3).error(), kBounds);
  // exec makes sleep the child itself, so the time limit applies to sleep and not to a shell
  // waiting on it.
  EXPECT_EQ(sh("exec sleep 30", kGitOutputLimit, 0.3).error(), kBounds);
}

TEST(GitRunner, AFloodIsAskedToEndBeforeItIsKilled) {
  char pattern[] = "/tmp/git-runner-test-XXXXXX";
  // A fresh directory for the marker that the trap writes.
  const std::string dir = ::mkdtemp(pattern);
  const std::string marker = dir + "/cleaned";
  // A child that cleans up on SIGTERM gets the chance to.
  EXPECT_EQ(sh("trap 'echo > " + marker + "; exit 0' TERM; while :; do echo 0123456789; done", 1000, 600.0).error(),
            kBounds);
  // The marker exists only if the child received SIGTERM and ran its trap before being stopped.
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  // One that ignores it is killed all the same.
  EXPECT_EQ(sh("trap '' TERM; exec yes", 1000, 600.0).error(), kBounds);
  std::filesystem::remove_all(dir);
}

TEST(GitRunner, PipesHeldOpenPastTheExitFailTheRunWithoutWaitingForTheLimit) {
  char pattern[] = "/tmp/git-runner-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string pidFile = dir + "/grandchild";
  // Held to the time limit, this run would succeed once the sleep ended.
  EXPECT_EQ(sh("sleep 30 & echo $! > " + pidFile + "; printf done", kGitOutputLimit, 600.0).error(), kBounds);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  // Kills the leftover grandchild so it does not outlive the test; an unreadable pid file leaves 0
  // and skips the kill.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  // A background child that lets go of the pipes in time is no failure.
  auto brief = sh("(sleep 0.05; printf late) & printf early");
  ASSERT_TRUE(brief) << brief.error().text;
  // Output the background child writes after the shell has exited is still collected, after what
  // came earlier.
  EXPECT_EQ(brief->stdoutBytes, "earlylate");
  std::filesystem::remove_all(dir);
}

TEST(GitRunner, ExitStatusAndSignalAreResultsNotErrors) {
  auto failed = sh("printf 'fatal: one\\nsecond line\\n' >&2; exit 128");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 128);
  // Two lines of git's complaint come back as one, nothing put between them.
  EXPECT_EQ(requireSuccess(*failed).error(), BranchyardError::commandFailed("fatal: onesecond line"));
  // $$ is the shell itself, so the child dies by SIGKILL and status carries the signal number
  // instead of an exit code.
  auto killed = sh("kill -KILL $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, SIGKILL);
}

TEST(GitRunner, AMissingExecutableIsAPlatformError) {
  auto missing = runBounded("/nonexistent/git", {}, std::nullopt, kGitOutputLimit, 5.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BranchyardError::Kind::Platform);
  // Platform errors carry no text meant for the user.
  EXPECT_FALSE(missing.error().userFacingDescription());
}

TEST(GitRunner, TheChildSeesOnlyTheSixVariables) {
  ::setenv("BRANCHYARD_SECRET", "leak", 1);
  ::setenv("HOME", "/some/home", 1);
  // With no arguments, env prints the child's whole environment, which must be exactly these
  // lines, sorted, and must not include BRANCHYARD_SECRET.
  auto env = runBounded("/usr/bin/env", {}, std::nullopt, kGitOutputLimit, 20.0);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stdoutBytes,
            "GIT_OPTIONAL_LOCKS=0\nGIT_TERMINAL_PROMPT=0\nHOME=/some/home\nLANG=C\nLC_ALL=C\n"
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
  ::unsetenv("HOME");
  auto fallback = runBounded("/usr/bin/env", {}, std::nullopt, kGitOutputLimit, 20.0);
  ASSERT_TRUE(fallback);
  // With HOME unset in the parent, the child still gets a non-empty HOME.
  EXPECT_EQ(fallback->stdoutBytes.find("HOME=\n"), std::string::npos) << "the account's home stands in";
}

TEST(GitRunner, GitRunsWithTheFixedPrefix) {
  EXPECT_EQ(CommandRunner::gitArguments("/r", {"status"}),
            (std::vector<std::string>{"--no-optional-locks", "-c", "color.ui=false", "-c", "core.pager=cat", "-C", "/r",
                                      "status"}));
  // The prefix is what the child receives, argument by argument.
  const CommandRunner echo("/bin/echo");
  // Using echo as the executable prints the arguments git would receive; the path containing
  // spaces is passed as it is, with no quoting.
  auto ran = echo.git("/dir with space", {"a"}, 20.0);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdoutBytes, "--no-optional-locks -c color.ui=false -c core.pager=cat -C /dir with space a\n");
}

TEST(GitRunner, ResultHelpers) {
  struct Case {
    int status;
    std::string out;
    std::string err;
    std::expected<std::string, BranchyardError> first;
    std::optional<std::string> ifSucceeded;
  };
  // Each case gives status, stdout, stderr and the expected firstLine and firstLineIfSucceeded.
  // Leading blank lines are skipped, spaces are kept, output with no line gives notRepository, and
  // a failed run reports its stderr with the escape byte, the tab, U+202E and invalid UTF-8
  // removed.
  const std::vector<Case> cases = {
      {0, "\n\nroot\nsecond\n", "", "root", "root"},
      {0, " padded \n", "", " padded ", " padded "},
      {0, "\n\n", "", std::unexpected(BranchyardError::notRepository()), std::nullopt},
      {0, "", "", std::unexpected(BranchyardError::notRepository()), std::nullopt},
      // A path that is not UTF-8 is still the path.
      {0, "/r\xff\n", "", "/r\xff", "/r\xff"},
      {1, "line\n", "no\x1b[31m\tgood\u202e", std::unexpected(BranchyardError::commandFailed("no[31mgood")), std::nullopt},
      {2, "line\n", "\xff\xfe", std::unexpected(BranchyardError::commandFailed("")), std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandResult result{c.status, c.out, c.err};
    EXPECT_EQ(firstLine(result), c.first) << c.out;
    EXPECT_EQ(firstLineIfSucceeded(result), c.ifSucceeded) << c.out;
  }
  // An empty complaint falls back to a generic sentence for the user.
  EXPECT_EQ(BranchyardError::commandFailed("").userFacingDescription(), "Git could not complete the operation.");
  // A 400-character complaint is cut to its first 300 characters.
  EXPECT_EQ(requireSuccess({1, "", std::string(400, 'e')}).error().text, std::string(300, 'e'));
}

}  // namespace
}  // namespace orvex::branchyard
