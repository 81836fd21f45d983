/*
 * Starts a test child with fork and execve and collects what it writes. The constructor chooses a
 * source descriptor for each standard stream, builds argv and envp, forks, and reads an error pipe
 * to learn whether execve succeeded. wait() polls the capture pipes, the Text-mode stdin pipe and
 * a pidfd until the child is reaped and both outputs reach end of file, or until the deadline and
 * its extra looks have passed. Descriptors are shared state: closeFd sets a closed one to -1,
 * which takes it out of later polls and makes the destructor's cleanup do nothing.
 */
#include "tests/e2e/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/posix/retrying_calls.h"
#include "tests/support/daemon_endings.h"

extern char** environ;

namespace orvex::e2e {
namespace {

// Bytes moved per read or write on a child's pipes.
constexpr std::size_t kChunkBytes = 64 * 1024;
// How often a child is checked for exit where no pidfd can be had.
constexpr int kExitPollMs = 10;
// Looks without waiting once the time limit has passed, so that a child that
// ended in time is collected whole when the runner comes to it late (a busy
// machine): a read takes all a default pipe holds (kChunkBytes), so the first
// look takes the bytes already waiting and the second the end of each stream.
constexpr int kLooksPastTheLimit = 2;

// Setting fd to -1 makes a repeat call a no-op and lets callers test fd >= 0 to see whether a
// stream is still open.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard streams, so that setting up a child
// can never overwrite one source with another; the result is close-on-exec.
int aboveStdio(int fd) {
  // -1 passes through unchanged; descriptors 0 to 2 are duplicated to 3 or above, and if fcntl
  // fails the result is -1 after the original is closed.
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  // On failure both ends are -1, which the callers pass on as a closed child stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {aboveStdio(fds[0]), aboveStdio(fds[1])};
}

int openDevice(const char* path, int flags) { return aboveStdio(::open(path, flags | O_CLOEXEC)); }

// What a child's standard descriptor becomes: a descriptor to copy onto it,
// or closed when `source` is -1.
struct ChildStream {
  int source = -1;
};

void ignoreSigpipeOnce() {
  // The static initializer runs once per process, even when several threads construct a Process at
  // the same time.
  static const bool done = [] {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    return true;
  }();
  (void)done;
}

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void execChild(const std::array<ChildStream, 3>& streams, const char* directory, char* const* argv,
                            char* const* envp, int errorFd) {
  // Clears any mask inherited through fork; SIGPIPE goes back to default because an ignored
  // disposition would survive execve.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (int target = 0; target < 3; ++target) {
    const int source = streams[static_cast<std::size_t>(target)].source;
    if (source < 0) {
      ::close(target);
    } else if (::dup2(source, target) < 0) {
      break;
    }
  }
  // Whatever else the test process holds (its own or inherited from its
  // parent) stays out of the child; only the error pipe lives until execve.
  if (errorFd > STDERR_FILENO + 1) ::syscall(SYS_close_range, STDERR_FILENO + 1, errorFd - 1, 0);
  ::syscall(SYS_close_range, errorFd + 1, ~0U, 0);
  // A successful execve never returns, and close-on-exec then closes errorFd, so the parent reads
  // end of file; after a chdir or execve failure the parent reads errno instead.
  if (directory == nullptr || ::chdir(directory) == 0) ::execve(argv[0], argv, envp);
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(errorFd, &error, sizeof error);
  ::_exit(127);
}

// The child's end goes into parentCloses to be closed after fork; only Capture hands the parent a
// read end, through captureFd.
ChildStream outputStream(OutputMode mode, int& captureFd, std::vector<int>& parentCloses) {
  switch (mode) {
    case OutputMode::Capture: {
      const Pipe p = makePipe();
      captureFd = p.read;
      parentCloses.push_back(p.write);
      return {p.write};
    }
    case OutputMode::DevNull: {
      const int fd = openDevice("/dev/null", O_WRONLY);
      parentCloses.push_back(fd);
      return {fd};
    }
    case OutputMode::DevFull: {
      const int fd = openDevice("/dev/full", O_WRONLY);
      parentCloses.push_back(fd);
      return {fd};
    }
    case OutputMode::BrokenPipe: {
      Pipe p = makePipe();
      // The read end is closed before fork, so the child's writes find no reader.
      closeFd(p.read);
      parentCloses.push_back(p.write);
      return {p.write};
    }
    case OutputMode::Closed:
      return {};
  }
  return {};
}

}  // namespace

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  ignoreSigpipeOnce();
  if (options_.argv.empty()) {
    ADD_FAILURE() << "a process needs at least argv[0]";
    return;
  }

  std::vector<int> parentCloses;  // the child's ends, closed here after fork
  std::array<ChildStream, 3> streams;
  switch (options_.stdinMode) {
    case InputMode::Text:
    case InputMode::Pipe: {
      const Pipe p = makePipe();
      stdinFd_ = p.write;
      parentCloses.push_back(p.read);
      // Text and Pipe share this setup; the test keeps the write end.
      streams[0] = {p.read};
      break;
    }
    case InputMode::DevNull: {
      const int fd = openDevice("/dev/null", O_RDONLY);
      parentCloses.push_back(fd);
      streams[0] = {fd};
      break;
    }
    case InputMode::Closed:
      break;
  }
  streams[1] = outputStream(options_.stdoutMode, stdoutFd_, parentCloses);
  streams[2] = outputStream(options_.stderrMode, stderrFd_, parentCloses);
  Pipe error = makePipe();

  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options_.environment) {
    for (auto& e : *options_.environment) envp.push_back(e.data());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const char* directory = options_.workingDirectory ? options_.workingDirectory->c_str() : nullptr;

  // The deadline is set before fork, so the time limit includes startup and exec.
  deadline_ = std::chrono::steady_clock::now() + options_.timeLimit;
  const pid_t pid = ::fork();
  if (pid == 0) execChild(streams, directory, argv.data(), envp.data(), error.write);

  // The parent must drop the child's ends, or the capture pipes would never reach end of file.
  for (int fd : parentCloses) ::close(fd);
  closeFd(error.write);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    closeFd(error.read);
    return;
  }
  pid_ = pid;
  int childErrno = 0;
  ssize_t n;
  // Blocks until execve closes the write end (n == 0) or the child writes its errno (n > 0).
  do {
    n = ::read(error.read, &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeFd(error.read);
  if (n > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << options_.argv[0] << ": " << std::strerror(childErrno);
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    return;
  }
  result_.started = true;
  noteChildStarted(pid_, options_.argv, options_.workingDirectory, options_.environment);

  // With empty text the child sees end of input at once; otherwise non-blocking writes keep wait()
  // from stalling on a full pipe.
  if (options_.stdinMode == InputMode::Text) {
    if (options_.stdinText.empty()) {
      closeFd(stdinFd_);
    } else {
      ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);
    }
  }
}

Process::~Process() {
  if (pid_ > 0 && !waited_) killAndReap();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

bool Process::writeStdin(std::string_view data) {
  // In Text mode wait() feeds stdin, so only Pipe mode accepts writes here.
  if (options_.stdinMode != InputMode::Pipe || stdinFd_ < 0) {
    ADD_FAILURE() << "writeStdin needs an open InputMode::Pipe";
    return false;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a child that stopped reading yields EPIPE, which returns false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::closeStdin() { closeFd(stdinFd_); }

void Process::killAndReap() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpidRetry(pid_, &status, 0) == pid_) noteChildEnded(pid_, status);
  if (WIFEXITED(status)) result_.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.termSignal = WTERMSIG(status);
}

const ProcessResult& Process::wait() {
  // A child that never started keeps result_.started false.
  if (waited_ || pid_ <= 0) return result_;
  waited_ = true;

  // The pidfd becomes readable when the child exits; if pidfd_open fails it is -1, watch skips it,
  // and the timeout below falls back to polling.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool reaped = false;
  std::string_view pendingInput = options_.stdinMode == InputMode::Text ? options_.stdinText : std::string_view();
  std::array<char, kChunkBytes> buffer;

  // One read per readiness; end of file or an error other than EINTR closes the descriptor, and
  // that ends its polling.
  auto drain = [&](int& fd, std::string& into) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(fd);
    }
  };
  auto reapIfExited = [&] {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return;
    reaped = true;
    noteChildEnded(pid_, status);
    if (WIFEXITED(status)) result_.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.termSignal = WTERMSIG(status);
    closeFd(pidFd);
  };

  int looksPastTheLimit = 0;
  // The loop ends only once the child is reaped and both outputs are closed; a descendant still
  // holding a pipe keeps it running until the limit.
  while (!reaped || stdoutFd_ >= 0 || stderrFd_ >= 0) {
    const auto now = std::chrono::steady_clock::now();
    const bool late = now >= deadline_;
    // The post-increment allows two late passes with a zero timeout: the counter goes 0 to 1, then
    // 1 to 2, and the third late pass finds 2 and kills.
    if (late && looksPastTheLimit++ == kLooksPastTheLimit) {
      if (!reaped) killAndReap();
      result_.timedOut = true;
      ADD_FAILURE() << options_.argv[0] << " still running after "
                    << options_.timeLimit.count() << " ms; killed";
      break;
    }
    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds.push_back({fd, events, 0});
    };
    watch(stdoutFd_, POLLIN);
    watch(stderrFd_, POLLIN);
    if (options_.stdinMode == InputMode::Text) watch(stdinFd_, POLLOUT);
    if (!reaped) watch(pidFd, POLLIN);
    auto timeout =
        late ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
    // Without a pidfd, exit is noticed only by the waitpid below, so poll wakes every 10 ms.
    if (!reaped && pidFd < 0) timeout = std::min<long>(timeout, kExitPollMs);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
    // On EINTR every revents stays 0 and the pass changes nothing.
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll failed: " << std::strerror(errno);
      killAndReap();
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      // Comparisons use current values, so a descriptor closed earlier in this pass is -1 and no
      // longer matches.
      if (p.fd == stdoutFd_) {
        drain(stdoutFd_, result_.out);
      } else if (p.fd == stderrFd_) {
        drain(stderrFd_, result_.err);
      } else if (p.fd == stdinFd_) {
        // Writes at most one chunk; a partial write just shrinks pendingInput for the next
        // POLLOUT.
        const ssize_t n = ::write(stdinFd_, pendingInput.data(), std::min(pendingInput.size(), kChunkBytes));
        if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
        // Closing after the last byte gives the child end of input; EAGAIN means a full pipe,
        // tried again on the next pass.
        if (pendingInput.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) closeFd(stdinFd_);
      }
    }
    // Checked each pass, so an exit is recorded even while output is still arriving.
    if (!reaped) reapIfExited();
  }
  closeFd(pidFd);
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  return result_;
}

ProcessResult runProcess(ProcessOptions options) {
  // After wait() the destructor finds waited_ set, so it closes nothing further and kills nothing.
  Process process(std::move(options));
  return process.wait();
}

std::string describe(const ProcessResult& result) {
  std::ostringstream s;
  if (!result.started) return "not started";
  // A terminating signal is reported in place of exitStatus, which then stays -1.
  if (result.termSignal != 0) {
    s << "killed by signal " << result.termSignal;
  } else {
    s << "exit status " << result.exitStatus;
  }
  if (result.timedOut) s << " (time limit)";
  s << "; stdout: \"" << result.out << "\"; stderr: \"" << result.err << "\"";
  return s.str();
}

}  // namespace orvex::e2e
