#include "divida/runtime/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "divida/state/testing/temp_dir.h"

namespace orvex::divida {
namespace {

// Generous: only a child that misbehaves on purpose comes near it.
constexpr std::uint64_t kTestTimeLimitMs = 20000;
constexpr std::size_t kTestOutputLimit = 65536;

ChildEnvironment plainEnvironment() {
  ChildEnvironment environment;
  environment.append("PATH", "/usr/bin:/bin");
  return environment;
}

class ChildRunTest : public ::testing::Test {
 protected:
  Result<CollectedRun> run(std::vector<std::string> argv, const ChildEnvironment& environment = plainEnvironment(),
                           std::uint64_t timeLimitMs = kTestTimeLimitMs) {
    return runner.runAndCollect(argv, environment, kTestOutputLimit, timeLimitMs);
  }
  Result<CollectedRun> shell(const std::string& script, std::uint64_t timeLimitMs = kTestTimeLimitMs) {
    return run({"/bin/sh", "-c", script}, plainEnvironment(), timeLimitMs);
  }

  PosixIo io;
  PosixChildRunner runner{io};
  testing::TempDir dir;
};

TEST_F(ChildRunTest, CollectsBothStreamsAndTheExitStatus) {
  auto result = shell("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitedNormally);
  EXPECT_EQ(result->exitStatus, 3);
  EXPECT_EQ(result->standardOutput, "out");
  EXPECT_EQ(result->standardError, "err");

  auto killed = shell("printf before; kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exitedNormally);
  EXPECT_EQ(killed->standardOutput, "before");
}

TEST_F(ChildRunTest, TheChildGetsExactlyTheGivenEnvironmentInOrder) {
  ::setenv("ORVEX_CHILD_RUN_LEAK", "daemon-only", 1);
  ChildEnvironment environment;
  environment.append("ZED", "1");
  environment.append("ALPHA", "two words");
  environment.append("EMPTY", "");
  auto result = run({"/usr/bin/env"}, environment);
  ::unsetenv("ORVEX_CHILD_RUN_LEAK");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standardOutput, "ZED=1\nALPHA=two words\nEMPTY=\n");
}

TEST_F(ChildRunTest, OnlyTheThreeStandardStreamsReachTheChild) {
  // A descriptor this process holds without close-on-exec must not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto result = shell("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaky);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standardOutput, "0\n1\n2\n/dev/null\n");
}

TEST_F(ChildRunTest, StandardInputIsEmpty) {
  // Never the daemon's own input, where requests arrive.
  auto result = run({"/bin/cat"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitedNormally);
  EXPECT_EQ(result->standardOutput, "");
}

TEST_F(ChildRunTest, SignalsAreBackAtTheirDefaults) {
  struct sigaction ignore{};
  struct sigaction previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  auto result = run({"/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result);
  const std::string& text = result->standardOutput;
  ASSERT_EQ(text.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << text;
  // The standard signals (1..31, the low bits) are all at their defaults.
  // The C library keeps its two internal real-time signals ignored in what
  // posix_spawn starts; nothing outside a threaded glibc program sees them.
  const std::uint64_t ignored = std::stoull(text.substr(text.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text;
}

TEST_F(ChildRunTest, AnOutputStreamPastTheLimitIsRefused) {
  auto exact = run({"/usr/bin/head", "-c", std::to_string(kTestOutputLimit), "/dev/zero"});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->standardOutput.size(), kTestOutputLimit);

  for (const char* script : {"head -c 65537 /dev/zero", "head -c 65537 /dev/zero >&2",
                             "head -c 1000000 /dev/zero; sleep 30"}) {
    auto over = shell(script);
    ASSERT_FALSE(over) << script;
    EXPECT_EQ(over.error(), Error::StreamTooLong) << script;
  }
}

// The real clock, except that from its second reading on it waits until a
// child has exited (without reaping it) and then reads past the limit: the
// runner comes back to a finished child only once its time is up.
class LateClockIo : public PosixIo {
 public:
  explicit LateClockIo(std::uint64_t limitMs) : limitNs_(limitMs * 1'000'000) {}
  std::uint64_t monotonicNs() override {
    if (startNs_ == 0) return startNs_ = PosixIo::monotonicNs();
    siginfo_t info{};
    (void)::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    return startNs_ + limitNs_ + 1'000'000;
  }

 private:
  std::uint64_t limitNs_;
  std::uint64_t startNs_ = 0;
};

TEST(ChildRunLate, AChildThatEndedInTimeIsNotTimedOutByALateLook) {
  LateClockIo lateIo(kTestTimeLimitMs);
  PosixChildRunner lateRunner{lateIo};
  const std::vector<std::string> argv = {"/bin/sh", "-c", "printf done; exit 3"};
  auto result = lateRunner.runAndCollect(argv, plainEnvironment(), kTestOutputLimit, kTestTimeLimitMs);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->standardOutput, "done");
  EXPECT_EQ(result->exitStatus, 3);
}

TEST_F(ChildRunTest, TheTimeLimitKillsTheChildAndWhatItStarted) {
  const std::string pidFile = dir / "grandchild.pid";
  auto result = shell("sleep 30 & echo $! > '" + pidFile + "'; wait", 300);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Timeout);
  const pid_t grandchild = std::stoi(testing::readFile(pidFile));
  // Killed with its group; once init reaps it the pid is gone.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ChildRunTest, OutputOfWhatTheChildLeftRunningIsNotWaitedFor) {
  // The background sleep keeps both pipes open after the child exits.
  auto result = shell("sleep 30 & echo $!; echo done >&2");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exitedNormally);
  EXPECT_EQ(result->standardError, "done\n");
  ::kill(std::stoi(result->standardOutput), SIGKILL);
}

TEST_F(ChildRunTest, AProgramThatCannotStart) {
  auto missing = run({dir / "absent"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);

  const std::string notExecutable = dir / "plain";
  testing::writeFile(notExecutable, "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0644);
  auto denied = run({notExecutable});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), Error::AccessDenied);

  auto empty = run({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::InvalidRuntimeValue);
  auto nul = run({"/bin/echo", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), Error::InvalidRuntimeValue);
}

}  // namespace
}  // namespace orvex::divida
