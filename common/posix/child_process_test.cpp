#include "common/posix/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/posix/clock.h"
#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"

namespace orvex {
namespace {

ChildOptions shell(std::string script) {
  ChildOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.timeLimitMs = 20'000;
  return o;
}

std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "child-process-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

TEST(ChildProcess, ReportsExitStatusSignalAndCapturedStreams) {
  ChildOptions o = shell("printf out; printf err >&2; exit 3");
  o.errors = OutputTarget::Capture;
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
  EXPECT_TRUE(r->exitedWith(3));
  EXPECT_EQ(r->output, "out");
  EXPECT_EQ(r->errors, "err");

  auto killed = runChild(shell("kill -TERM $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->termSignal, SIGTERM);
}

TEST(ChildProcess, KeepsOutputToItsBoundAndDrainsTheRest) {
  // 8 MiB through a pipe bounded at 1000 bytes: the child must not block.
  ChildOptions o = shell("head -c 8388608 /dev/zero");
  o.outputLimit = 1000;
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exitedWith(0));
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_TRUE(r->outputTruncated);

  ChildOptions exact = shell("printf 12345");
  exact.outputLimit = 5;
  auto e = runChild(exact);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->output, "12345");
  EXPECT_FALSE(e->outputTruncated);
}

TEST(ChildProcess, FeedsInputAndSurvivesAChildThatStopsReading) {
  ChildOptions cat = shell("cat");
  cat.input = std::string(300'000, 'x') + "end";
  auto r = runChild(cat);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, *cat.input);

  // The child exits without reading 4 MiB of input: the write fails with
  // EPIPE, which must neither kill this process nor fail the call.
  ChildOptions early = shell("exit 0");
  early.input = std::string(4 << 20, 'y');
  auto e = runChild(early);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->exitedWith(0));
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
  const std::filesystem::path dir = makeTempDir();
  const std::string pidFile = (dir / "grandchild").string();
  ChildOptions o = shell("sleep 100 & echo $! > '" + pidFile + "'; wait");
  o.timeLimitMs = 300;
  const std::int64_t start = monotonicMs();
  auto r = runChild(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChildError::TimedOut);
  EXPECT_LT(monotonicMs() - start, 10'000);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with its group; once its parent (reaped by us)
  // is gone, init reaps it, so the pid disappears shortly.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    gone = all.empty() || all.find(") Z") != std::string::npos;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, AChildThatEndedBeforeTheRunnerLookedIsTakenWhenTheLimitHasPassed) {
  // The limit is spent before the runner's first look, as on a busy machine:
  // the stop check, asked in the loop, holds the runner until the child has
  // written, exited and is waiting to be reaped (its pid comes through its
  // errors, which end at its exit). The child's own reap is left to the runner.
  auto errors = openPipe();
  ASSERT_TRUE(errors.has_value());
  ChildOptions o = shell("printf reply; echo $$ >&2");
  o.errors = OutputTarget::Descriptor;
  o.errorFd = errors->write.get();
  o.timeLimitMs = 0;
  bool waited = false;
  o.stopCheck = [&] {
    if (waited) return false;
    waited = true;
    errors->write.reset();
    std::string pidText;
    char buffer[32];
    for (ssize_t n; (n = readRetry(errors->read.get(), buffer, sizeof buffer)) > 0;) {
      pidText.append(buffer, static_cast<std::size_t>(n));
    }
    siginfo_t info{};
    EXPECT_EQ(waitidRetry(P_PID, static_cast<id_t>(std::stoi(pidText)), &info, WEXITED | WNOWAIT), 0);
    return false;
  };
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
  EXPECT_TRUE(r->exitedWith(0));
  EXPECT_EQ(r->output, "reply");
  EXPECT_TRUE(waited);

  // With nothing complete waiting, the spent limit still ends the run at once.
  ChildOptions sleeper = shell("printf partial; exec sleep 60");
  sleeper.timeLimitMs = 0;
  const std::int64_t start = monotonicMs();
  auto s = runChild(sleeper);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), ChildError::TimedOut);
  EXPECT_LT(monotonicMs() - start, 10'000);
}

TEST(ChildProcess, EnvironmentDirectoryAndPathSearch) {
  const std::filesystem::path dir = makeTempDir();
  ChildOptions o = shell("printf '%s|%s' \"$GREETING\" \"$(pwd)\"");
  o.environment = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  o.workingDirectory = dir.string();
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "hello|" + std::filesystem::canonical(dir).string());

  ChildOptions bare;
  bare.argv = {"sh", "-c", "exit 0"};
  auto noSearch = runChild(bare);
  ASSERT_FALSE(noSearch.has_value());
  EXPECT_EQ(noSearch.error(), ChildError::ExecFailed);

  bare.searchPath = true;
  bare.environment = std::vector<std::string>{"PATH=" + dir.string() + ":/bin"};
  auto searched = runChild(bare);
  ASSERT_TRUE(searched.has_value());
  EXPECT_TRUE(searched->exitedWith(0));

  bare.environment = std::vector<std::string>{"PATH=" + dir.string()};
  EXPECT_EQ(runChild(bare).error(), ChildError::NotFound);

  ChildOptions missingDir = shell("exit 0");
  missingDir.workingDirectory = (dir / "absent").string();
  EXPECT_EQ(runChild(missingDir).error(), ChildError::ExecFailed);

  ChildOptions nul = shell(std::string("echo a\0b", 8));
  EXPECT_EQ(runChild(nul).error(), ChildError::InvalidArguments);
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, EnvironmentWithReplacesAndAdds) {
  ::setenv("CHILD_PROCESS_TEST_VAR", "old", 1);
  std::vector<std::string> env = environmentWith({{"CHILD_PROCESS_TEST_VAR", "new"}, {"ADDED_VAR", "1"}});
  int seen = 0;
  for (const std::string& e : env) {
    if (e.starts_with("CHILD_PROCESS_TEST_VAR=")) {
      ++seen;
      EXPECT_EQ(e, "CHILD_PROCESS_TEST_VAR=new");
    }
  }
  EXPECT_EQ(seen, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "ADDED_VAR=1"), env.end());
  ::unsetenv("CHILD_PROCESS_TEST_VAR");
}

TEST(ChildProcess, ChildHoldsOnlyItsStandardStreamsAndWritesToAGivenDescriptor) {
  // A descriptor this process opened without close-on-exec must not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::filesystem::path dir = makeTempDir();
  const std::string outPath = (dir / "out").string();
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  ChildOptions o;
  o.argv = {"/bin/ls", "/proc/self/fd"};
  o.output = OutputTarget::Descriptor;
  o.outputFd = outFd;
  auto r = runChild(o);
  ::close(outFd);
  ::close(leaky);
  ASSERT_TRUE(r.has_value());
  std::ifstream in(outPath);
  std::stringstream listed;
  listed << in.rdbuf();
  // ls itself opens one directory descriptor (3) to list the folder.
  EXPECT_EQ(listed.str(), "0\n1\n2\n3\n");
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, MergedStreamsShareOneCaptureInWriteOrder) {
  ChildOptions o = shell("printf a; printf b >&2; printf c");
  o.errors = OutputTarget::SameAsOutput;
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
  EXPECT_EQ(r->output, "abc");
  EXPECT_EQ(r->errors, "");

  ChildOptions bounded = shell("printf 1234; printf 5678 >&2");
  bounded.errors = OutputTarget::SameAsOutput;
  bounded.outputLimit = 6;
  auto b = runChild(bounded);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->output, "123456");
  EXPECT_TRUE(b->outputTruncated);
}

TEST(ChildProcess, KillsAtTheOutputLimitWhenAsked) {
  // Without the kill this child would write until the time limit.
  ChildOptions o = shell("exec yes");
  o.outputLimit = 1000;
  o.killAtOutputLimit = true;
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
  EXPECT_EQ(r->termSignal, SIGKILL);
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_TRUE(r->outputTruncated);
}

TEST(ChildProcess, CapturedErrorsHaveTheirOwnBound) {
  ChildOptions o = shell("printf 123456; printf abcdef >&2");
  o.errors = OutputTarget::Capture;
  o.errorLimit = 4;
  auto r = runChild(o);
  ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
  EXPECT_EQ(r->output, "123456");
  EXPECT_FALSE(r->outputTruncated);
  EXPECT_EQ(r->errors, "abcd");
  EXPECT_TRUE(r->errorsTruncated);

  // A flood of errors ends the child at their bound when asked.
  ChildOptions flood = shell("exec yes >&2");
  flood.errors = OutputTarget::Capture;
  flood.errorLimit = 1000;
  flood.killAtOutputLimit = true;
  auto f = runChild(flood);
  ASSERT_TRUE(f.has_value()) << childErrorName(f.error());
  EXPECT_EQ(f->termSignal, SIGKILL);
  EXPECT_EQ(f->errors.size(), 1000u);
}

TEST(ChildProcess, AGraceLetsTheChildEndOnTermBeforeTheKill) {
  const std::filesystem::path dir = makeTempDir();
  const std::string ready = (dir / "ready").string();
  const std::string marker = (dir / "ended").string();
  // The loop's short sleeps let the shell run its trap soon after the signal.
  const std::string script = "trap 'echo > " + marker + "; exit 0' TERM; echo > " + ready +
                             "; while :; do sleep 0.05; done";
  ChildOptions graceful = shell(script);
  graceful.timeLimitMs = 2'000;
  graceful.terminateGraceMs = 5'000;
  EXPECT_EQ(runChild(graceful).error(), ChildError::TimedOut);
  // A shell that had not even set its trap by the limit proves nothing.
  if (!std::filesystem::exists(ready)) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the shell did not start within the limit";
  }
  EXPECT_TRUE(std::filesystem::exists(marker));

  std::filesystem::remove(marker);
  ChildOptions abrupt = shell(script);
  abrupt.timeLimitMs = 300;
  EXPECT_EQ(runChild(abrupt).error(), ChildError::TimedOut);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

// A grandchild's pid, written by the script to `file`, so a test can end
// what the runner deliberately leaves alone.
void killWrittenPid(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(ChildProcess, StopsAtTheOutputBoundWithTermFirstAndTheKillAfterTheGrace) {
  const std::filesystem::path dir = makeTempDir();
  const std::string marker = (dir / "cleaned").string();
  struct Case {
    std::string script;
    int exitStatus;  // -1: killed
  };
  const Case cases[] = {
      // Its trap runs between two writes: it cleans up and leaves on its own.
      {"trap 'echo > " + marker + "; exit 7' TERM; while :; do echo 0123456789; done", 7},
      // An ignored SIGTERM survives exec: only the kill ends it.
      {"trap '' TERM; exec yes", -1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(marker);
    ChildOptions o = shell(c.script);
    o.outputLimit = 1000;
    o.stopAtOutputLimit = true;
    o.terminateGraceMs = 300;
    const std::int64_t start = monotonicMs();
    auto r = runChild(o);
    ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
    EXPECT_EQ(r->output.size(), 1000u);
    EXPECT_TRUE(r->outputTruncated);
    EXPECT_FALSE(r->stopRequested);
    if (c.exitStatus < 0) {
      EXPECT_EQ(r->termSignal, SIGKILL) << c.script;
      EXPECT_GE(monotonicMs() - start, o.terminateGraceMs) << "killed before its grace";
    } else {
      EXPECT_TRUE(r->exitedWith(c.exitStatus)) << c.script;
      EXPECT_TRUE(std::filesystem::exists(marker));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, AStopCheckEndsTheChildMidRun) {
  const std::filesystem::path dir = makeTempDir();
  const std::string ready = (dir / "ready").string();
  // The check answers true once the child is surely running its loop.
  const auto childIsReady = [&] { return std::filesystem::exists(ready); };
  struct Case {
    std::string trap;
    int exitStatus;  // -1: killed
    std::string output;
  };
  const Case cases[] = {
      {"trap 'printf bye; exit 0' TERM", 0, "bye"},
      {"trap '' TERM", -1, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(ready);
    ChildOptions o = shell(c.trap + "; echo > " + ready + "; while :; do sleep 0.05; done");
    o.stopCheck = childIsReady;
    o.terminateGraceMs = 300;
    auto r = runChild(o);
    ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
    EXPECT_TRUE(r->stopRequested) << c.trap;
    EXPECT_EQ(r->output, c.output);
    if (c.exitStatus < 0) {
      EXPECT_EQ(r->termSignal, SIGKILL);
    } else {
      EXPECT_TRUE(r->exitedWith(c.exitStatus)) << c.trap;
    }
  }

  // A check that never fires leaves the run as it was.
  ChildOptions quiet = shell("printf done");
  quiet.stopCheck = [] { return false; };
  auto q = runChild(quiet);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->exitedWith(0));
  EXPECT_FALSE(q->stopRequested);
  EXPECT_EQ(q->output, "done");
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, AfterTheExitAPipeHeldByAGrandchildIsAwaitedOnlySoLong) {
  const std::filesystem::path dir = makeTempDir();
  const std::string pidFile = (dir / "grandchild").string();
  struct Case {
    std::string script;
    std::string output;
    bool leftOpen;
  };
  const Case cases[] = {
      // The sleep inherits the output pipe and holds it far past the wait.
      {"sleep 60 & echo $! > " + pidFile + "; printf early", "early", true},
      // One that finishes within the wait is read to its end.
      {"(sleep 0.1; printf late) & printf early", "earlylate", false},
  };
  for (const Case& c : cases) {
    ChildOptions o = shell(c.script);
    o.afterExitDrainMs = 2'000;
    o.timeLimitMs = 60'000;
    const std::int64_t start = monotonicMs();
    auto r = runChild(o);
    killWrittenPid(pidFile);
    ASSERT_TRUE(r.has_value()) << childErrorName(r.error());
    EXPECT_TRUE(r->exitedWith(0));
    EXPECT_EQ(r->output, c.output) << c.script;
    EXPECT_EQ(r->streamsLeftOpen, c.leftOpen) << c.script;
    EXPECT_LT(monotonicMs() - start, 30'000) << "held to the time limit";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvex
