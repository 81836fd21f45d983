// The child-process runner that every end-to-end suite relies on: what a
// child receives and what comes back from it.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/support/process.h"

namespace orvex::e2e {
namespace {

// The script runs under the `sh` that `findProgram` finds, with no other options set.
ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {findProgram("sh"), "-c", script};
  return options;
}

// Runs `run` with the test's failures caught instead of reported: what it
// returned and the failures' messages.
template <typename Run>
std::pair<ProcessResult, std::vector<std::string>> collectingFailures(Run&& run) {
  ::testing::TestPartResultArray caught;
  // The result is assigned inside the block, so it must be default-constructible.
  ProcessResult r;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &caught);
    // While `reporter` is alive, this thread's failures go to `caught` instead of the test;
    // leaving the block restores normal reporting.
    r = run();
  }
  std::vector<std::string> messages;
  // Only the messages are kept, in the order the failures happened.
  for (int i = 0; i < caught.size(); ++i) messages.emplace_back(caught.GetTestPartResult(i).message());
  return {r, messages};
}

std::pair<ProcessResult, std::vector<std::string>> runCollectingFailures(const ProcessOptions& options) {
  return collectingFailures([&] { return runProcess(options); });
}

TEST(ProcessRunnerE2e, DeliversInputAndCollectsBothOutputs) {
  ProcessOptions options = shell("cat; echo to-stderr >&2; exit 3");
  // 300,000 bytes exceed a pipe's capacity, so `cat` blocks unless the runner reads stdout while
  // it is still writing stdin.
  options.stdinText = std::string(300'000, 'x') + "\n";  // more than a pipe holds
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(3)) << describe(r);
  EXPECT_EQ(r.out, options.stdinText);
  EXPECT_EQ(r.err, "to-stderr\n");
}

TEST(ProcessRunnerE2e, PassesDirectoryAndEnvironment) {
  // `${HOME-unset}` prints "unset" only when HOME is absent, which shows the child's environment
  // is exactly the list given, not merged with the test's.
  ProcessOptions options = shell("pwd; echo \"$ONLY ${HOME-unset}\"");
  options.workingDirectory = "/";
  options.environment = std::vector<std::string>{"ONLY=value"};
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "/\nvalue unset\n");
}

TEST(ProcessRunnerE2e, ChildInheritsOnlyItsStandardStreams) {
  // ls opens the listed directory itself, as the next free number: 3.
  ProcessOptions options;
  // Any descriptor leaked into the child would appear as an extra number in the listing.
  options.argv = {findProgram("ls"), "/proc/self/fd"};
  const ProcessResult r = runProcess(options);
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(ProcessRunnerE2e, StreamModesReachTheChild) {
  // Writing to /dev/full fails, so `echo` fails. `ends_with` allows for the shell's own error text
  // printed first.
  ProcessOptions options = shell("echo x || echo stdout-failed >&2");
  options.stdoutMode = OutputMode::DevFull;
  EXPECT_TRUE(runProcess(options).err.ends_with("stdout-failed\n"));

  // Here stdout is not open at all; `2>/dev/null` silences the shell's complaint about the bad
  // descriptor.
  options = shell("echo x 2>/dev/null >&1 || echo stdout-closed >&2");
  options.stdoutMode = OutputMode::Closed;
  EXPECT_EQ(runProcess(options).err, "stdout-closed\n");

  // Reading from /dev/null hits end of file at once, so `read` fails.
  options = shell("read line || echo eof");
  options.stdinMode = InputMode::DevNull;
  EXPECT_EQ(runProcess(options).out, "eof\n");

  // A broken pipe ends a child that keeps the default SIGPIPE disposition.
  options = shell("echo x");
  options.stdoutMode = OutputMode::BrokenPipe;
  EXPECT_EQ(runProcess(options).termSignal, SIGPIPE);
}

TEST(ProcessRunnerE2e, PipeStaysOpenUntilTheTestClosesIt) {
  // The second `read` fails only after `closeStdin`, proving the pipe stayed open until then.
  ProcessOptions options = shell("read a; echo \"got $a\"; read b || echo closed");
  options.stdinMode = InputMode::Pipe;
  Process child(options);
  ASSERT_TRUE(child.writeStdin("one\n"));
  child.closeStdin();
  const ProcessResult& r = child.wait();
  EXPECT_TRUE(r.exited(0)) << describe(r);
  EXPECT_EQ(r.out, "got one\nclosed\n");
}

TEST(ProcessRunnerE2e, HungChildIsKilledAtTheTimeLimitAndFailsTheTest) {
  ProcessOptions options;
  options.argv = {findProgram("sleep"), "30"};
  options.timeLimit = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // The 10 s bound shows the runner killed `sleep 30` at its 200 ms limit instead of waiting it
  // out.
  const auto [r, failures] = runCollectingFailures(options);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::HasSubstr("still running after 200 ms; killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(ProcessRunnerE2e, ChildThatEndedInTimeIsCollectedWhenTheWaitComesLate) {
  ProcessOptions options = shell("echo out; echo err >&2; exit 4");
  options.stdinMode = InputMode::DevNull;
  // A zero limit has already passed by the time `wait` runs, which is the late wait this test
  // needs.
  options.timeLimit = std::chrono::milliseconds(0);
  Process child(options);
  ASSERT_TRUE(child.started());
  // Ended, not reaped: everything it wrote waits in the pipes when the
  // runner, on a busy machine, comes to wait after the limit.
  siginfo_t ended{};
  // WNOWAIT leaves the child unreaped, so `child.wait()` must still recognise it as having ended
  // within the limit.
  ASSERT_EQ(waitidRetry(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT), 0);
  const auto [r, failures] = collectingFailures([&] { return child.wait(); });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_TRUE(r.exited(4)) << describe(r);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ProcessRunnerE2e, ProgramThatCannotStartFailsTheTest) {
  ProcessOptions options;
  // A path that does not exist makes the start fail, and the runner reports that as exactly one
  // test failure.
  options.argv = {"/nonexistent/program"};
  const auto [r, failures] = runCollectingFailures(options);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::HasSubstr("cannot start /nonexistent/program"));
  EXPECT_FALSE(r.started);
}

}  // namespace
}  // namespace orvex::e2e
