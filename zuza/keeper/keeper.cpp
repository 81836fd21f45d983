// Start-up, the poll loop and the end of a keeper's life.
#include "zuza/keeper/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "common/posix/retrying_calls.h"
#include "zuza/core/session_dir.h"
#include "zuza/core/session_meta.h"
#include "zuza/keeper/keeper_log.h"
#include "zuza/keeper/keeper_state.h"
#include "zuza/keeper/shell_child.h"

namespace orvex::zuza {
namespace {

constexpr int kListenBacklog = 8;
// How long startShell waits for the exec pipe to close or to carry a failure report.
constexpr int kExecWaitMs = 5000;
// The most bytes of the child's error name that are read and logged.
constexpr size_t kExecReportSize = 256;
// One master read goes into a buffer of this size, allocated once per runLoop.
constexpr size_t kMasterReadSize = 65536;
// While terminating the loop wakes at least this often to re-signal the
// shell, and signals it at most this often: a signal that reached the login
// wrapper before it became the command was ignored, and only a later one
// reaches the command.
constexpr int kTerminatingPollMs = 50;
// Bytes of the self pipe consumed per wake; any more stay readable and wake the next poll.
constexpr size_t kSelfPipeReadSize = 16;
// When the master hangs up, the output still buffered is drained in at
// most this many reads before the master is closed.
constexpr int kHangupDrainReads = 32;

// Write end of the self pipe for the signal handlers. At -1 the handlers write nothing, which
// holds before installSignals and after closeSelfPipe.
volatile sig_atomic_t gSelfPipeWrite = -1;

// Saves and restores errno so a handler does not clobber the value the interrupted code is about
// to read. The pipe is non-blocking, so when it is full the byte is dropped rather than stalling
// the handler; one byte already queued is enough to wake the loop.
void writeSelfPipe(char byte) {
  int saved = errno;
  int fd = gSelfPipeWrite;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// 'T' asks the loop to terminate; 'C' only wakes it so it tries to reap the shell.
void onTerminateSignal(int) { writeSelfPipe('T'); }
void onChildSignal(int) { writeSelfPipe('C'); }

// Follows the shell convention of 128 plus the signal number, so a shell killed by SIGKILL (9)
// gives 137.
int exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Error signalError(int err) { return err == EPERM ? Error::PermissionDenied : Error::Unexpected; }

// Signals the process group whose id is pid, then the leader itself; ESRCH means the target is
// already gone and is not logged.
void signalShell(pid_t pid, ShutdownMode mode) {
  int sig = mode == ShutdownMode::Forced ? SIGKILL : SIGTERM;
  if (::kill(-pid, sig) != 0 && errno != ESRCH) keeperlog::logSignalGroupFailed(signalError(errno));
  if (::kill(pid, sig) != 0 && errno != ESRCH) keeperlog::signalLeaderFailed(signalError(errno));
}

// Signals the shell on a wake of a terminating keeper: at once when the mode
// is new (first request, or graceful escalated to forced), otherwise again
// once kTerminatingPollMs have passed since the last signal.
void signalWhileTerminating(Keeper& k) {
  if (!k.terminating || k.reaped) return;
  // Any mode other than Forced is signalled as Graceful, with SIGTERM.
  ShutdownMode mode = k.shutdown == ShutdownMode::Forced ? ShutdownMode::Forced : ShutdownMode::Graceful;
  int64_t now = monotonicMs();
  // Example: graceful SIGTERM at 1000 ms; a wake at 1030 in the same mode is skipped, and a wake
  // at 1060 signals again. Escalating to forced at 1010 sends SIGKILL at once because the mode
  // differs.
  if (mode == k.lastTerminateSignal && now - k.lastTerminateSignalMs < kTerminatingPollMs) return;
  k.lastTerminateSignal = mode;
  k.lastTerminateSignalMs = now;
  signalShell(k.shellPid, mode);
}

// SIGKILL cannot be caught or ignored, so the blocking wait ends and no zombie is left behind.
void killAndReapShell(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)waitpidRetry(pid, nullptr, 0);
}

// Writes 'F' and closes the ready fd, so later calls do nothing; the success path writes 'R'
// instead.
void reportFailure(UniqueFd& readyFd) {
  if (!readyFd.valid()) return;
  char f = 'F';
  (void)writeRetry(readyFd.get(), &f, 1);
  readyFd.reset();
}

// The socket file is unlinked while the session lock is still held, and the lock is released last.
void releaseListener(Keeper& k) {
  k.listener.reset();
  ::unlink(k.socketPath.c_str());
  k.lock.reset();
}

// Waits for the exec pipe: end of file means the shell was executed.
Result<void> awaitShellExec(Keeper& k) {
  // The pipe is close-on-exec and the parent has closed its own write end, so a successful exec
  // gives end of file. A failed exec leaves the child's error name in the pipe.
  pollfd entry{k.execPipe.get(), POLLIN, 0};
  int64_t deadline = monotonicMs() + kExecWaitMs;
  const int n = pollUntil(&entry, 1, deadline);
  if (n < 0) return fail(errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
  if (n == 0) {
    keeperlog::logShellExecTimedOut(k.shellPid);
    return fail(Error::ShellExecTimeout);
  }
  char report[kExecReportSize];
  ssize_t got = readRetry(k.execPipe.get(), report, sizeof report);
  // End of file: the child's write end closed with no report, which means the exec succeeded.
  if (got == 0) return {};
  if (got > 0) {
    keeperlog::logShellExecFailed(k.shellPid, std::string_view(report, static_cast<size_t>(got)));
    return fail(Error::ShellExecFailed);
  }
  if (errno == EAGAIN) return fail(Error::ShellExecHandshakeFailed);
  return fail(readErrorFromErrno(errno));
}

Result<void> createListener(Keeper& k) {
  k.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!k.listener.valid()) return fail(socketErrorFromErrno(errno));
  // Paths of kSocketPathLimit bytes or more are refused. The memcpy copies no terminator; the
  // zeroed addr supplies it.
  if (k.socketPath.size() >= kSocketPathLimit) return fail(Error::PathTooLong);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, k.socketPath.data(), k.socketPath.size());
  if (::bind(k.listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errno == EADDRINUSE ? Error::AddressInUse : errorFromErrno(errno));
  }
  if (::listen(k.listener.get(), kListenBacklog) != 0) {
    switch (errno) {
      case EADDRINUSE: return fail(Error::AddressInUse);
      case EOPNOTSUPP: return fail(Error::OperationNotSupported);
      case ENOTSOCK: return fail(Error::FileDescriptorNotASocket);
      default: return fail(Error::Unexpected);
    }
  }
  // Restricts the socket file to read and write by its owner.
  if (::chmod(k.socketPath.c_str(), 0600) != 0) return fail(errorFromErrno(errno));
  return {};
}

Result<void> openTerminal(Keeper& k, UniqueFd& slave) {
  int masterFd = -1;
  int slaveFd = -1;
  winsize ws{};
  // The terminal starts at the configured size.
  ws.ws_col = k.cols;
  ws.ws_row = k.rows;
  if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, &ws) != 0) return fail(Error::OpenptyFailed);
  k.master.reset(masterFd);
  slave.reset(slaveFd);
  // Marking the master close-on-exec only logs on failure; the start goes on.
  int flags = ::fcntl(masterFd, F_GETFD);
  if (flags < 0) {
    keeperlog::masterFlagsReadFailed(errorFromErrno(errno));
  } else if (::fcntl(masterFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    keeperlog::masterCloexecFailed(errorFromErrno(errno));
  }
  termios attrs{};
  if (::tcgetattr(masterFd, &attrs) != 0) return fail(Error::OpenptyFailed);
  // IUTF8 lets the terminal's line editing treat a multibyte UTF-8 character as one.
  attrs.c_iflag |= IUTF8;
  if (::tcsetattr(masterFd, TCSANOW, &attrs) != 0) return fail(Error::OpenptyFailed);
  return {};
}

Result<void> startShell(Keeper& k) {
  UniqueFd slave;
  // On each failure before fork the master is closed here, and the slave UniqueFd closes itself.
  if (auto ok = openTerminal(k, slave); !ok) {
    k.master.reset();
    return ok;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    Error e = errno == EMFILE ? Error::ProcessFdQuotaExceeded
                              : errno == ENFILE ? Error::SystemFdQuotaExceeded : Error::Unexpected;
    k.master.reset();
    return fail(e);
  }
  UniqueFd pipeRead(pipeFds[0]);
  UniqueFd pipeWrite(pipeFds[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = (errno == EAGAIN || errno == ENOMEM) ? Error::SystemResources : Error::Unexpected;
    k.master.reset();
    return fail(e);
  }
  if (pid == 0) {
    pipeRead.reset();
    // execShellChild returns only on failure. Its error name goes to the pipe, and _exit skips the
    // parent's exit handlers and destructors.
    Error e = execShellChild(k.master.get(), slave.get(), k.config.command, k.config.workingDirectory);
    std::string_view name = errorName(e);
    (void)writeRetry(pipeWrite.get(), name.data(), name.size());
    ::_exit(127);
  }
  k.shellPid = pid;
  // The parent must close its write end, or the exec pipe would never reach end of file and every
  // start would time out. Closing the slave leaves the shell as the terminal's only holder.
  pipeWrite.reset();
  slave.reset();
  k.execPipe = std::move(pipeRead);
  Result<void> ok = {};
  int flags = ::fcntl(k.master.get(), F_GETFL);
  // The master is made non-blocking before the wait so the loop's reads and writes never block.
  if (flags < 0 || ::fcntl(k.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ok = fail(errorFromErrno(errno));
  } else {
    ok = awaitShellExec(k);
  }
  if (!ok) {
    // Any failure after fork kills and reaps the child, so no shell outlives a failed start.
    killAndReapShell(k.shellPid);
    k.execPipe.reset();
    k.master.reset();
  }
  return ok;
}

Result<void> installSignals(Keeper& k) {
  int fds[2];
  // Both ends are non-blocking, so neither the handler's write nor the loop's read ever blocks.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return fail(errno == EMFILE ? Error::ProcessFdQuotaExceeded
                                : errno == ENFILE ? Error::SystemFdQuotaExceeded : Error::Unexpected);
  }
  k.selfRead.reset(fds[0]);
  k.selfWrite.reset(fds[1]);
  // Set before the handlers are installed, so the first signal already has somewhere to write.
  gSelfPipeWrite = fds[1];
  struct sigaction child {};
  child.sa_handler = onChildSignal;
  // SA_NOCLDSTOP limits SIGCHLD to children that end, not ones that stop.
  child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&child.sa_mask);
  ::sigaction(SIGCHLD, &child, nullptr);
  struct sigaction term {};
  term.sa_handler = onTerminateSignal;
  term.sa_flags = SA_RESTART;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  ::sigaction(SIGINT, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

void closeSelfPipe(Keeper& k) {
  // Cleared before the fds close, so a late handler never writes to a closed or reused fd number.
  gSelfPipeWrite = -1;
  k.selfRead.reset();
  k.selfWrite.reset();
}

// Checks, without blocking, whether the shell has ended.
void reapShell(Keeper& k) {
  if (k.reaped) return;
  int status = 0;
  // WNOHANG returns at once; reaped is set only when waitpid returns this pid, so repeated calls
  // are harmless.
  const pid_t r = waitpidRetry(k.shellPid, &status, WNOHANG);
  if (r == k.shellPid) {
    k.reaped = true;
    k.exitCode = exitCodeFromStatus(status);
  }
}

// Reads one chunk of terminal output into the ring and every attached
// client. False when the master is gone.
Result<bool> readMaster(Keeper& k, uint8_t* buffer) {
  ssize_t n = readRetry(k.master.get(), buffer, kMasterReadSize);
  if (n > 0) {
    std::span<const uint8_t> bytes(buffer, static_cast<size_t>(n));
    // The chunk goes into the ring first, then to the attached clients.
    k.ring.write(bytes);
    fanOut(k, bytes);
    return true;
  }
  // EIO is what a master read returns once the slave side is closed, so it counts as end of file.
  if (n == 0 || errno == EIO) {
    k.master.reset();
    return false;
  }
  if (errno == EAGAIN) return true;
  return fail(readErrorFromErrno(errno));
}

Result<void> runLoop(Keeper& k) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMasterReadSize]);
  // Slot 0 is the listener, 1 the master, 2 the self pipe, and 3 onward the clients.
  std::array<pollfd, 3 + kMaxClients> entries{};
  for (;;) {
    entries[0] = pollfd{k.listener.get(), POLLIN, 0};
    short masterEvents = static_cast<short>(POLLIN | (k.input.pending() > 0 ? POLLOUT : 0));
    // A closed master is given fd -1, which poll ignores, leaving its revents at 0. POLLOUT is
    // asked for only while input is pending, which avoids busy wakes.
    entries[1] = pollfd{k.master.valid() ? k.master.get() : -1, masterEvents, 0};
    entries[2] = pollfd{k.selfRead.get(), POLLIN, 0};
    // Snapshot of the client count, so a client accepted this round is polled only from the next
    // one.
    size_t polled = k.clientCount;
    for (size_t i = 0; i < polled; ++i) entries[3 + i] = pollfd{k.client(i).fd.get(), clientPollEvents(k.client(i)), 0};

    int timeout = handshakeTimeout(k, monotonicMs());
    // A negative timeout waits without limit; while terminating, it is capped at 50 ms so the
    // shell keeps being re-signalled.
    if (k.terminating) timeout = timeout < 0 ? kTerminatingPollMs : std::min(timeout, kTerminatingPollMs);
    int ready = pollRetry(entries.data(), 3 + polled, timeout);
    if (ready < 0) {
      return fail(errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
    }

    if (entries[0].revents & POLLIN) {
      auto accepted = acceptClient(k);
      if (!accepted) return fail(accepted.error());
      // When acceptClient yields false, the rest of this round is skipped and polling restarts
      // with fresh entries.
      if (!*accepted) continue;
    }

    for (size_t i = 0; i < polled; ++i) {
      if (entries[3 + i].revents != 0) serveClient(k, i, entries[3 + i].revents);
    }
    removeDroppedClients(k);

    // Once a shutdown mode is set, terminating stays set.
    if (k.shutdown != ShutdownMode::None) k.terminating = true;
    signalWhileTerminating(k);

    short masterRevents = entries[1].revents;
    if (k.master.valid() && (masterRevents & POLLIN)) {
      auto more = readMaster(k, buffer.get());
      if (!more) return fail(more.error());
      // On hangup, up to 32 more reads drain the output still buffered, so the shell's last output
      // reaches the ring and the clients before the master closes below. readMaster returning
      // false stops the loop early.
      for (int i = 0; *more && k.master.valid() && (masterRevents & POLLHUP) && i < kHangupDrainReads; ++i) {
        more = readMaster(k, buffer.get());
        if (!more) return fail(more.error());
      }
    }
    if (k.master.valid() && (masterRevents & POLLOUT) && k.input.pending() > 0) {
      auto written = k.input.writeTo(k.master.get());
      if (!written && written.error() != Error::WouldBlock) return fail(written.error());
    }
    // After an error or hangup the master is closed and pending input is discarded, since nothing
    // can receive it.
    if (masterRevents & (POLLERR | POLLHUP | POLLNVAL)) {
      k.master.reset();
      k.input.clear();
    }

    if (entries[2].revents & POLLIN) {
      char bytes[kSelfPipeReadSize];
      ssize_t n = readRetry(k.selfRead.get(), bytes, sizeof bytes);
      // Any 'T' starts termination; the bytes also trigger the reap below, which picks up an ended
      // shell.
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == 'T') k.terminating = true;
      }
      signalWhileTerminating(k);
      reapShell(k);
    }

    dropExpiredHandshakes(k, monotonicMs());
    // The loop ends only once the shell is reaped; a master hangup alone does not end it.
    if (k.reaped) return {};
  }
}

}  // namespace

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// Uses shellPid and startedAt, so it runs only after startShell and after those fields are set.
Result<void> writeKeeperMeta(Keeper& k) {
  SessionMetaFields f;
  f.keeper_pid = k.keeperPid;
  f.shell_pid = k.shellPid;
  f.cols = k.cols;
  f.rows = k.rows;
  f.started_at = k.startedAt;
  f.last_attached_at = k.lastAttachedAt;
  f.cwd = k.config.workingDirectory;
  const PortableMetadata& p = k.config.portable;
  f.workspace_id = p.workspace_id;
  f.replica_id = p.replica_id;
  f.lease_generation = p.lease_generation;
  f.migration_id = p.migration_id;
  f.agent_kind = p.agent_kind;
  f.adapter_id = p.adapter_id;
  return writeSessionMeta(k.config.sessionId, f);
}

Result<int> runKeeper(const KeeperConfig& config) {
  Keeper k;
  k.config = config;
  k.cols = config.cols;
  k.rows = config.rows;
  // Takes ownership of the ready fd, so every return path below closes it.
  UniqueFd readyFd(config.readyFd);
  // The shell and everything it starts must not inherit the ready pipe.
  if (readyFd.valid()) ::fcntl(readyFd.get(), F_SETFD, FD_CLOEXEC);

  auto path = sessionPath(config.sessionId);
  if (!path) {
    reportFailure(readyFd);
    return fail(path.error());
  }
  k.socketPath = *path;
  auto lock = acquireSessionLock(k.socketPath);
  if (!lock) {
    reportFailure(readyFd);
    return fail(lock.error());
  }
  k.lock = std::move(*lock);
  // The liveness check runs under the lock, so two keepers cannot both find the path free.
  if (isSocketLive(k.socketPath)) {
    k.lock.reset();
    reportFailure(readyFd);
    return fail(Error::SessionAlreadyRunning);
  }
  // Removes a stale socket file so bind does not fail with AddressInUse; ENOENT means there was
  // none.
  if (::unlink(k.socketPath.c_str()) != 0 && errno != ENOENT) {
    Error e = errorFromErrno(errno);
    k.lock.reset();
    reportFailure(readyFd);
    return fail(e);
  }
  if (auto ok = createListener(k); !ok) {
    releaseListener(k);
    reportFailure(readyFd);
    return fail(ok.error());
  }
  if (auto ok = startShell(k); !ok) {
    releaseListener(k);
    reportFailure(readyFd);
    return fail(ok.error());
  }
  keeperlog::listening(config.sessionId, k.shellPid, k.socketPath);

  // metaWritten decides whether the session metadata is removed, so a failed write never deletes
  // metadata this keeper did not create.
  auto failAfterShell = [&](Error e, bool metaWritten) -> Result<int> {
    closeSelfPipe(k);
    if (metaWritten) removeSessionMeta(config.sessionId);
    killAndReapShell(k.shellPid);
    k.execPipe.reset();
    k.master.reset();
    releaseListener(k);
    reportFailure(readyFd);
    return fail(e);
  };

  k.keeperPid = ::getpid();
  k.startedAt = wallSeconds();
  if (auto ok = writeKeeperMeta(k); !ok) return failAfterShell(ok.error(), false);
  if (auto ok = installSignals(k); !ok) return failAfterShell(ok.error(), true);
  if (auto ok = k.ring.allocate(); !ok) return failAfterShell(ok.error(), true);

  // If the shell has already ended, the ready pipe gets 'F' instead of 'R', and the loop is
  // skipped with the exit code already set.
  reapShell(k);
  if (readyFd.valid()) {
    char byte = k.reaped ? 'F' : 'R';
    (void)writeRetry(readyFd.get(), &byte, 1);
    readyFd.reset();
  }

  if (!k.reaped) {
    // On a loop failure everything is torn down, and the shell is killed only if it has not been
    // reaped yet.
    if (auto ok = runLoop(k); !ok) {
      k.ring.release();
      k.input.clear();
      closeAllClients(k);
      closeSelfPipe(k);
      removeSessionMeta(config.sessionId);
      if (!k.reaped) killAndReapShell(k.shellPid);
      k.execPipe.reset();
      k.master.reset();
      releaseListener(k);
      return fail(ok.error());
    }
  }

  // Normal end: the exit is delivered and output flushed before clients, metadata and the listener
  // go away; the return value is the shell's exit code.
  deliverExitAndFlush(k);
  k.ring.release();
  k.input.clear();
  closeAllClients(k);
  closeSelfPipe(k);
  removeSessionMeta(config.sessionId);
  k.execPipe.reset();
  k.master.reset();
  releaseListener(k);
  return k.exitCode;
}

}  // namespace orvex::zuza
