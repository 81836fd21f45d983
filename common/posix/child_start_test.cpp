#include "common/posix/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/posix/unique_fd.h"

namespace orvex {
namespace {

struct Finished {
  std::string output;
  int status = -1;
};

// Starts `launch` with its standard output into a pipe (unless the launch
// says otherwise), reads that to its end and reaps the child.
Finished runToEnd(ChildLaunch launch) {
  auto out = openPipe();
  EXPECT_TRUE(out.has_value());
  if (launch.streams[1].source == ChildStream::Source::Inherited) {
    launch.streams[1] = ChildStream::descriptor(out->write.get());
  }
  auto pid = startChild(launch);
  EXPECT_TRUE(pid.has_value()) << (pid ? 0 : pid.error());
  out->write.reset();
  Finished finished;
  char buffer[4096];
  for (ssize_t n; (n = readRetry(out->read.get(), buffer, sizeof buffer)) > 0;) {
    finished.output.append(buffer, static_cast<std::size_t>(n));
  }
  if (pid) {
    EXPECT_EQ(waitpidRetry(*pid, &finished.status, 0), *pid);
  }
  return finished;
}

ChildLaunch shell(std::string script) {
  ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c", std::move(script)};
  return launch;
}

// The hexadecimal signal set of one line ("SigIgn:", "SigBlk:") of a
// /proc/<pid>/status text.
std::uint64_t signalSet(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  ADD_FAILURE() << field << " missing";
  return 0;
}

bool holds(std::uint64_t set, int sig) { return (set >> (sig - 1)) & 1U; }

TEST(ChildStart, StreamsComeFromTheNamedSourcesEvenWhenASourceIsAStandardStream) {
  // This process's standard input becomes a pipe for the test; the child's
  // standard output comes from it, while its own standard input is the null
  // device. Putting the null device on 0 first must not redirect output.
  auto pipe = openPipe();
  ASSERT_TRUE(pipe.has_value());
  const UniqueFd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedInput.valid());
  ASSERT_EQ(dup2Retry(pipe->write.get(), STDIN_FILENO), STDIN_FILENO);
  pipe->write.reset();
  UniqueFd null(openRetry("/dev/null", O_RDONLY));
  ChildLaunch launch = shell("cat; printf 'through 0'");
  launch.streams[0] = ChildStream::descriptor(null.get());
  launch.streams[1] = ChildStream::descriptor(STDIN_FILENO);
  auto pid = startChild(launch);
  ASSERT_EQ(dup2Retry(savedInput.get(), STDIN_FILENO), STDIN_FILENO);
  ASSERT_TRUE(pid.has_value());
  int status = -1;
  ASSERT_EQ(waitpidRetry(*pid, &status, 0), *pid);
  char text[16] = {};
  EXPECT_EQ(readRetry(pipe->read.get(), text, sizeof text), 9);
  EXPECT_STREQ(text, "through 0");

  // The null device, the environment given and the directory given.
  const std::filesystem::path dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ChildLaunch rest = shell("cat; printf '%s|%s' \"$GREETING\" \"$(pwd)\"; printf oops >&2");
  rest.streams[0] = ChildStream::nullDevice();
  rest.streams[2] = ChildStream::nullDevice();
  rest.environment = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  rest.workingDirectory = dir.string();
  EXPECT_EQ(runToEnd(rest).output, "hello|" + dir.string());
}

TEST(ChildStart, TheChildLeadsTheGroupOrSessionAskedFor) {
  struct Case {
    ChildGroup group;
    bool leadsGroup;
    bool leadsSession;
  };
  for (const Case& c : {Case{ChildGroup::Caller, false, false}, Case{ChildGroup::Own, true, false},
                        Case{ChildGroup::NewSession, true, true}}) {
    auto input = openPipe();
    ASSERT_TRUE(input.has_value());
    ChildLaunch launch = shell("read line");
    launch.streams[0] = ChildStream::descriptor(input->read.get());
    launch.group = c.group;
    auto pid = startChild(launch);
    ASSERT_TRUE(pid.has_value());
    // The child waits on its input, so its group and session are settled.
    EXPECT_EQ(::getpgid(*pid) == *pid, c.leadsGroup);
    EXPECT_EQ(::getpgid(*pid) == ::getpgrp(), !c.leadsGroup);
    EXPECT_EQ(::getsid(*pid) == *pid, c.leadsSession);
    input->write.reset();
    EXPECT_EQ(waitpidRetry(*pid, nullptr, 0), *pid);
  }
}

TEST(ChildStart, SignalsAreInheritedExceptThoseReset) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldUsr1{};
  struct sigaction oldUsr2{};
  ::sigaction(SIGUSR1, &ignore, &oldUsr1);
  ::sigaction(SIGUSR2, &ignore, &oldUsr2);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  sigset_t oldMask;
  ::sigprocmask(SIG_BLOCK, &block, &oldMask);

  struct Case {
    bool allDefault;
    std::vector<int> reset;
    bool usr1Ignored;
    bool usr2Ignored;
    bool winchBlocked;
  };
  for (const Case& c : {Case{false, {}, true, true, true}, Case{false, {SIGUSR1}, false, true, true},
                        Case{true, {}, false, false, false}}) {
    ChildLaunch launch;
    launch.argv = {"/bin/cat", "/proc/self/status"};
    launch.allSignalsDefault = c.allDefault;
    launch.defaultSignals = c.reset;
    const Finished f = runToEnd(launch);
    EXPECT_EQ(holds(signalSet(f.output, "SigIgn:"), SIGUSR1), c.usr1Ignored);
    EXPECT_EQ(holds(signalSet(f.output, "SigIgn:"), SIGUSR2), c.usr2Ignored);
    EXPECT_EQ(holds(signalSet(f.output, "SigBlk:"), SIGWINCH), c.winchBlocked);
  }

  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
}

TEST(ChildStart, OnlyDescriptorsWithoutCloseOnExecAreInheritedUnlessOthersAreClosed) {
  // High numbers, so the descriptor ls opens to list the folder is never
  // taken for one of these.
  const UniqueFd null(openRetry("/dev/null", O_RDONLY));
  const UniqueFd leaky(::fcntl(null.get(), F_DUPFD, 200));  // no close-on-exec
  const UniqueFd sealed(::fcntl(null.get(), F_DUPFD_CLOEXEC, 201));
  ASSERT_TRUE(leaky.valid());
  ASSERT_TRUE(sealed.valid());
  for (const bool closeOthers : {false, true}) {
    ChildLaunch launch;
    launch.argv = {"/bin/ls", "/proc/self/fd"};
    launch.closeOtherDescriptors = closeOthers;
    std::istringstream listed(runToEnd(launch).output);
    bool sawLeaky = false;
    bool sawSealed = false;
    for (int fd; listed >> fd;) {
      sawLeaky = sawLeaky || fd == leaky.get();
      sawSealed = sawSealed || fd == sealed.get();
    }
    EXPECT_EQ(sawLeaky, !closeOthers);
    EXPECT_FALSE(sawSealed);
  }
}

TEST(ChildStart, AFailedStartIsTheCallsErrorAndLeavesNoChild) {
  ChildLaunch missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_EQ(startChild(missing).error(), ENOENT);

  ChildLaunch noDirectory = shell("exit 0");
  noDirectory.workingDirectory = "/nonexistent/directory";
  EXPECT_EQ(startChild(noDirectory).error(), ENOENT);

  // The program named apart from argv[0], which the program sees.
  ChildLaunch named = shell("printf '%s' \"$0\"");
  named.program = "/bin/sh";
  named.argv[0] = "shown-name";
  named.argv[2] = "printf '%s' \"$0\"";
  EXPECT_EQ(runToEnd(named).output, "shown-name");

  EXPECT_EQ(startChild(ChildLaunch{}).error(), EINVAL);
  EXPECT_EQ(waitpidRetry(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvex
