/*
 * Runs a program on a new pseudo-terminal and lets the test drive it from the master side. The
 * constructor opens the pair at the requested size and forks. The child makes the slave its
 * controlling terminal and its standard streams before execve, while the parent keeps only a
 * nonblocking master. Every read goes through readOnce, which appends to output_; drain,
 * waitUntil, waitFor, type and waitExit all build on it. reap stores the child's status in exit_,
 * and signal and the destructor check exit_ so a reaped pid is never signalled.
 */
#include "tests/e2e/zuza_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "common/posix/retrying_calls.h"
#include "tests/support/resumable_find.h"

namespace orvex::e2e {
namespace {

// Bytes taken from the master per read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Longest single poll while waiting, so the child's end is noticed promptly.
constexpr int kPollSliceMs = 20;

// Borrows each string's buffer and appends the null terminator execve needs; the pointers stay
// valid only while `strings` is neither resized nor destroyed, which holds here because options
// outlives the fork.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PtyProcess::PtyProcess(PtyOptions options) {
  winsize size{};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: errno " << errno;
    return;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  std::vector<char*> argv = pointers(options.argv);
  std::vector<char*> envp = pointers(options.environment);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: errno " << errno;
    ::close(master);
    ::close(slave);
    return;
  }
  if (pid == 0) {
    // The signal mask and ignored dispositions survive fork and execve, so the child clears them;
    // otherwise the program would start with the test runner's blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    // dup2 leaves descriptors 0 to 2 without FD_CLOEXEC, so they survive execve while the original
    // slave descriptor closes; close_range then drops everything from 3 up.
    for (int target = 0; target < 3; ++target) ::dup2(slave, target);
    ::syscall(SYS_close_range, 3U, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  master_ = master;
  pid_ = pid;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (master_ >= 0) ::close(master_);
}

// Polls once for up to timeoutMs, then reads in 64 KiB chunks until a read returns no data;
// returns whether any byte arrived. With timeoutMs 0 it only takes what is already buffered.
bool PtyProcess::readOnce(int timeoutMs) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[kReadChunk];
  bool any = false;
  for (;;) {
    const ssize_t n = readRetry(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      any = true;
      continue;
    }
    // EAGAIN: nothing more now. EIO: every slave descriptor is closed.
    if (n < 0 && errno == EIO && !any) {
      // Avoid a busy loop: the slave side stays gone until the child exits.
      ::poll(nullptr, 0, timeoutMs);
    }
    return any;
  }
}

void PtyProcess::drain() { readOnce(0); }

// The condition is checked after a drain and before the deadline test, so a condition already met
// returns true even with a zero limit; each later round blocks at most 20 ms.
bool PtyProcess::waitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (done(output_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    readOnce(kPollSliceMs);
  }
}

bool PtyProcess::waitFor(std::string_view text, std::size_t from, std::chrono::milliseconds limit) {
  ResumableFind search(text, from);
  // search.in resumes where the previous look stopped, so a large output is not rescanned on every
  // round.
  return waitUntil([&](const std::string& out) { return out.size() > from && search.in(out).has_value(); }, limit);
}

// On EAGAIN it reads instead of failing, because the child may be blocked writing echo back to a
// full master; any other failure returns false with part of the bytes possibly written.
bool PtyProcess::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = writeRetry(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      readOnce(kPollSliceMs);  // the other side reads only while we drain
      continue;
    }
    return false;
  }
  return true;
}

void PtyProcess::resize(unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

// With block false, WNOHANG returns 0 while the child runs, and exit_ stays empty; exitStatus
// keeps -1 when a signal ended the child.
void PtyProcess::reap(bool block) {
  int status = 0;
  const pid_t r = waitpidRetry(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return;
  PtyExit e;
  if (WIFEXITED(status)) e.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.termSignal = WTERMSIG(status);
  exit_ = e;
}

// Reading continues while waiting so a child writing to a full terminal can still finish; the
// final drain takes the bytes written just before it ended.
std::optional<PtyExit> PtyProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_) {
    readOnce(kPollSliceMs);
    reap(false);
    if (!exit_ && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  drain();
  return exit_;
}

std::optional<termios> PtyProcess::attributes() const {
  termios t{};
  if (master_ < 0 || ::tcgetattr(master_, &t) != 0) return std::nullopt;
  return t;
}

}  // namespace orvex::e2e
