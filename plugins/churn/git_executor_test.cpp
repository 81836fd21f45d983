/*
 * Checks the argument list of each metadata query and the behaviour of BoundedGitExecutor, mostly
 * by running a shell script written into a scratch repository as the git program. Each script
 * prints or does what a test needs to observe: its arguments and environment, output of a chosen
 * size, a hang, or a long sleep. StubGit owns the repository holding the script; scripts touch a
 * "ran" file beside themselves, which marker() names, to show that a process started. Each run
 * gets a new token from freshToken, so cancelling one cannot affect another.
 */
#include "plugins/churn/git_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/churn/testing/git_repository.h"

namespace orvex::churn {
namespace {

namespace fs = std::filesystem;
using Q = GitMetadataQuery;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// A stand-in for /usr/bin/git whose body is a shell script.
class StubGit {
 public:
  explicit StubGit(const std::string& body) {
    path_ = (repository_.scratch() / "git").string();
    // The script and the "ran" marker share the scratch directory, which is why scripts find the
    // marker through dirname "$0".
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::string marker() const { return (repository_.scratch() / "ran").string(); }
  std::string workspace() const { return repository_.root().string(); }

 private:
  testing::GitRepository repository_;
  std::string path_;
};

// Every call returns a new, uncancelled token.
Token freshToken() { return *plugins::PluginCancellationToken::create(32); }

TEST(GitMetadataQueryTest, ArgumentsOfEveryQuery) {
  EXPECT_THAT(Q::of(Q::Kind::Head).arguments(), ElementsAre("rev-parse", "--verify", "HEAD"));
  EXPECT_THAT(Q::of(Q::Kind::Branch).arguments(), ElementsAre("symbolic-ref", "--quiet", "--short", "HEAD"));
  EXPECT_THAT(Q::of(Q::Kind::Shallow).arguments(), ElementsAre("rev-parse", "--is-shallow-repository"));
  EXPECT_THAT(Q::of(Q::Kind::Sparse).arguments(), ElementsAre("config", "--bool", "core.sparseCheckout"));
  EXPECT_THAT(Q::of(Q::Kind::TotalCommits).arguments(), ElementsAre("rev-list", "--count", "HEAD"));
  EXPECT_THAT(Q::history(80).arguments(),
              ElementsAre("log", "--no-show-signature", "--no-ext-diff", "--format=%x1e%H%x1f%ct%x1f%P%x1f%T",
                          "--numstat", "-z", "--find-renames=50%", "--max-count=80", "HEAD", "--"));
  // The window takes part in equality, so histories of different windows are different queries.
  EXPECT_NE(Q::history(80), Q::history(79));
}

TEST(BoundedGitExecutorTest, ChildGetsTheFixedPrefixAndOnlyTheEightVariables) {
  ::setenv("GIT_DIR", "/elsewhere", 1);
  // Prints each argument on its own line, an ENVIRONMENT marker, then its own environment with
  // NULs turned into line breaks.
  StubGit git("printf '%s\\n' \"$@\"; echo ENVIRONMENT; tr '\\0' '\\n' < /proc/$$/environ");
  auto out = BoundedGitExecutor(git.path()).run(git.workspace(), Q::history(80), freshToken());
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 0);
  const std::string text = out->stdoutBytes;
  const auto split = text.find("ENVIRONMENT\n");
  ASSERT_NE(split, std::string::npos);
  std::string expectedArguments;
  for (const auto& a : BoundedGitExecutor::commandLine(git.workspace(), Q::history(80))) expectedArguments += a + "\n";
  EXPECT_EQ(text.substr(0, split), expectedArguments);
  // rfind at position 0 is a prefix test: the fixed prefix, then the workspace, then the
  // subcommand.
  EXPECT_EQ(expectedArguments.rfind("--no-optional-locks\n-c\ncore.fsmonitor=false\n-c\ncolor.ui=false\n-c\n"
                                    "core.pager=cat\n-c\ndiff.external=\n-C\n" + git.workspace() + "\nlog\n", 0),
            0u);
  std::vector<std::string> variables;
  // Skips the 12 bytes of "ENVIRONMENT\n".
  std::istringstream lines(text.substr(split + 12));
  for (std::string line; std::getline(lines, line);) variables.push_back(line);
  EXPECT_THAT(variables, UnorderedElementsAreArray(BoundedGitExecutor::environment()));
}

TEST(BoundedGitExecutorTest, RefusalsThatStartNoProcess) {
  StubGit git("touch \"$(dirname \"$0\")/ran\"");
  BoundedGitExecutor executor(git.path());
  // Each window lies outside 1 to 80, so each is refused before launch.
  for (std::int64_t window : {0, 81, -1}) {
    auto out = executor.run(git.workspace(), Q::history(window), freshToken());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ChurnscopeError::Kind::GitFailed) << window;
  }
  Token cancelled = freshToken();
  cancelled->cancel();
  auto out = executor.run(git.workspace(), Q::of(Q::Kind::Head), cancelled);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ChurnscopeError::Kind::Cancelled);
  // The marker is still absent, so none of the four refusals started a process.
  EXPECT_FALSE(fs::exists(git.marker()));
  // The same stand-in does run for a valid query.
  EXPECT_TRUE(executor.run(git.workspace(), Q::history(80), freshToken()).has_value());
  EXPECT_TRUE(fs::exists(git.marker()));
}

TEST(BoundedGitExecutorTest, OutputCapsPerQuery) {
  struct Case {
    std::string body;
    Q query;
    bool flood;
  };
  // Each cap is tried at its exact size and one byte over; standard error is capped at 16,384
  // bytes for every query kind.
  const Case cases[] = {
      {"head -c 16384 /dev/zero", Q::of(Q::Kind::Head), false},
      {"head -c 16385 /dev/zero", Q::of(Q::Kind::Head), true},
      {"head -c 16384 /dev/zero >&2", Q::of(Q::Kind::Sparse), false},
      {"head -c 16385 /dev/zero >&2", Q::of(Q::Kind::Sparse), true},
      // Standard error keeps its own 16 KiB cap beside the history's output.
      {"head -c 16384 /dev/zero >&2", Q::history(80), false},
      {"head -c 16385 /dev/zero >&2", Q::history(80), true},
      {"head -c 524288 /dev/zero", Q::history(80), false},
      {"head -c 524289 /dev/zero", Q::history(80), true},
      {"yes; exit 0", Q::history(80), true},
      {"trap '' TERM; exec yes", Q::history(80), true},
  };
  for (const auto& c : cases) {
    StubGit git(c.body);
    auto out = BoundedGitExecutor(git.path()).run(git.workspace(), c.query, freshToken());
    if (c.flood) {
      ASSERT_FALSE(out.has_value()) << c.body;
      EXPECT_EQ(out.error().kind, ChurnscopeError::Kind::GitOutputFlood) << c.body;
    } else {
      ASSERT_TRUE(out.has_value()) << c.body;
      EXPECT_EQ(out->status, 0);
    }
  }
}

TEST(BoundedGitExecutorTest, AHungGitIsStoppedEvenWhenItIgnoresTheTerminateRequest) {
  // One sleep receives SIGTERM directly; the other's shell ignores it, so only SIGKILL after the
  // grace period ends it.
  for (const char* body : {"exec sleep 30", "trap '' TERM; sleep 30"}) {
    StubGit git(body);
    auto out = BoundedGitExecutor(git.path()).run(git.workspace(), Q::of(Q::Kind::Head), freshToken());
    ASSERT_FALSE(out.has_value()) << body;
    EXPECT_EQ(out.error().kind, ChurnscopeError::Kind::GitTimedOut) << body;
  }
}

TEST(BoundedGitExecutorTest, CancellingTheTokenStopsARunningGit) {
  StubGit git("touch \"$(dirname \"$0\")/ran\"; exec sleep 30");
  Token token = freshToken();
  // Waiting for the marker makes the cancel arrive while git is running, not before launch, where
  // run() would refuse without starting it.
  std::thread canceller([&] {
    while (!fs::exists(git.marker())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = BoundedGitExecutor(git.path()).run(git.workspace(), Q::of(Q::Kind::Head), token);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ChurnscopeError::Kind::Cancelled);
  // Left alone, git would have run to its time limit before the cancellation was seen.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kGitTimeLimitMs));
}

TEST(BoundedGitExecutorTest, OutputHeldOpenByABackgroundChildIsStillAnAnswer) {
  // The background sleep inherits standard output and keeps the pipe open after the script exits;
  // the after-exit drain limit ends the read, and the sleep's pid is written so the test can kill
  // it.
  StubGit git("sleep 30 & echo $! > \"$(dirname \"$0\")/ran\"; printf 0123abcd");
  auto out = BoundedGitExecutor(git.path()).run(git.workspace(), Q::of(Q::Kind::Head), freshToken());
  std::ifstream in(git.marker());
  pid_t background = 0;
  in >> background;
  // Killed so the sleep does not outlive the test.
  if (background > 0) ::kill(background, SIGKILL);
  ASSERT_TRUE(out.has_value()) << "held to the time limit";
  EXPECT_EQ(*out, (GitCommandOutput{0, "0123abcd"}));
}

TEST(BoundedGitExecutorTest, StatusesAreAnswersNotFailures) {
  // Real git outside a repository.
  testing::GitRepository repository;
  const auto plain = repository.scratch() / "plain";
  fs::create_directories(plain);
  // Real git outside a repository exits with status 128, returned as an answer rather than an
  // error.
  auto out = BoundedGitExecutor().run(plain.string(), Q::of(Q::Kind::Head), freshToken());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 128);
  StubGit git("echo partial; exit 3");
  // Output written before a non-zero exit is returned together with that status.
  out = BoundedGitExecutor(git.path()).run(git.workspace(), Q::of(Q::Kind::TotalCommits), freshToken());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (GitCommandOutput{3, "partial\n"}));
  // A program that cannot be launched is reported as GitFailed.
  auto missing = BoundedGitExecutor("/nonexistent/git").run(git.workspace(), Q::of(Q::Kind::Head), freshToken());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ChurnscopeError::Kind::GitFailed);
}

TEST(TrimmedTextTest, Cases) {
  EXPECT_EQ(trimmedText("true\n"), "true");
  EXPECT_EQ(trimmedText(" \t 12 \r\n"), "12");
  EXPECT_EQ(trimmedText(""), "");
  // 16,384 bytes is the largest accepted size; 16,385 is rejected, as is a 0xff byte, which is
  // never valid UTF-8.
  EXPECT_EQ(trimmedText(std::string(16'384, 'a')), std::string(16'384, 'a'));
  EXPECT_EQ(trimmedText(std::string(16'385, 'a')), std::nullopt);
  EXPECT_EQ(trimmedText("tr\xff" "ue"), std::nullopt);
}

}  // namespace
}  // namespace orvex::churn
