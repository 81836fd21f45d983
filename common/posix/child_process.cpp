#include "common/posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/posix/child_start.h"
#include "common/posix/clock.h"
#include "common/posix/unique_fd.h"

extern char** environ;

namespace orvex {
namespace {

// Bytes moved per read or write on the child's pipes.
constexpr std::size_t kChunkBytes = 64 * 1024;
// waitid's id type for a pidfd (Linux 5.4); older headers lack the name.
constexpr idtype_t kIdTypePidfd = static_cast<idtype_t>(3);

// Called through syscall(2): glibc 2.36's <sys/pidfd.h> declares these
// without C linkage, so C++ cannot link against its declarations.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string_view variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> searchPath(std::string_view name, std::string_view pathList) {
  while (true) {
    const std::size_t colon = pathList.find(':');
    std::string_view dir = pathList.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    pathList.remove_prefix(colon + 1);
  }
}

UniqueFd openNull(int flags) { return UniqueFd(openRetry("/dev/null", flags)); }

std::optional<PipeEnds> makePipe() {
  auto ends = openPipe();
  if (!ends) return std::nullopt;
  return std::move(*ends);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Capture {
  UniqueFd fd;
  std::string* into = nullptr;
  bool* truncated = nullptr;
};

// Reads what is available; false once the pipe is at its end or failed.
bool readAvailable(Capture& capture, std::size_t limit) {
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t n = readRetry(capture.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = limit - std::min(limit, capture.into->size());
      capture.into->append(buffer, std::min(room, got));
      if (got > room) *capture.truncated = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes what the pipe takes now; false once everything is written or the
// child stopped reading. SIGPIPE is blocked around the write and a pending
// one raised by it is consumed, so the caller's disposition does not matter.
bool writeAvailable(int fd, std::string_view& rest) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  ::sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  bool open = true;
  while (!rest.empty()) {
    const ssize_t n = writeRetry(fd, rest.data(), std::min(rest.size(), kChunkBytes));
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    open = false;  // EPIPE or another failure: the child does not read
    if (!wasPending) {
      const timespec zero{};
      (void)retryInterrupted([&] { return ::sigtimedwait(&pipeSet, nullptr, &zero); });
    }
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return open && !rest.empty();
}

void signalGroup(int pidfd, pid_t pid, int sig) {
  pidfdSendSignal(pidfd, sig);
  // The group's id is the unreaped leader's pid, so it cannot name another
  // group yet; this reaches the children the leader started.
  ::kill(-pid, sig);
}

void killGroup(int pidfd, pid_t pid) { signalGroup(pidfd, pid, SIGKILL); }

std::expected<siginfo_t, ChildError> reap(int pidfd) {
  siginfo_t info{};
  if (waitidRetry(kIdTypePidfd, static_cast<id_t>(pidfd), &info, WEXITED) == 0) return info;
  return std::unexpected(ChildError::WaitFailed);
}

}  // namespace

std::string_view childErrorName(ChildError error) {
  switch (error) {
    case ChildError::InvalidArguments: return "InvalidArguments";
    case ChildError::NotFound: return "NotFound";
    case ChildError::ResourceFailure: return "ResourceFailure";
    case ChildError::ExecFailed: return "ExecFailed";
    case ChildError::TimedOut: return "TimedOut";
    case ChildError::WaitFailed: return "WaitFailed";
  }
  return "Unknown";
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (std::string& entry : currentEnvironment()) {
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::expected<ChildResult, ChildError> runChild(const ChildOptions& options) {
  const std::int64_t deadline = monotonicMs() + options.timeLimitMs;
  if (options.argv.empty()) return std::unexpected(ChildError::InvalidArguments);
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = options.environment ? *options.environment : currentEnvironment();
  for (const std::string& a : argv) {
    if (holdsNul(a)) return std::unexpected(ChildError::InvalidArguments);
  }
  for (const std::string& e : environment) {
    if (holdsNul(e)) return std::unexpected(ChildError::InvalidArguments);
  }
  if (options.workingDirectory && holdsNul(*options.workingDirectory)) {
    return std::unexpected(ChildError::InvalidArguments);
  }
  std::string path = argv[0];
  if (options.searchPath && path.find('/') == std::string::npos) {
    std::optional<std::string> found = searchPath(path, variable(environment, "PATH"));
    if (!found) return std::unexpected(ChildError::NotFound);
    path = std::move(*found);
  }

  // The child's three streams, and the parent's ends of the pipes.
  std::array<UniqueFd, 3> childEnds;
  UniqueFd inputWrite;
  Capture outCapture;
  Capture errCapture;
  ChildResult result;
  if (options.input) {
    std::optional<PipeEnds> p = makePipe();
    if (!p) return std::unexpected(ChildError::ResourceFailure);
    childEnds[0] = std::move(p->read);
    inputWrite = std::move(p->write);
  } else {
    childEnds[0] = openNull(O_RDONLY);
  }
  const auto outputEnd = [&](OutputTarget target, int given, Capture& capture, std::string* into,
                             bool* truncated) -> UniqueFd {
    switch (target) {
      case OutputTarget::Capture: {
        std::optional<PipeEnds> p = makePipe();
        if (!p) return UniqueFd();
        capture = Capture{std::move(p->read), into, truncated};
        return std::move(p->write);
      }
      case OutputTarget::Null:
        return openNull(O_WRONLY);
      case OutputTarget::Descriptor:
        return UniqueFd(given < 0 ? -1 : ::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      case OutputTarget::SameAsOutput:
        if (&capture == &outCapture) return UniqueFd();  // the output has nothing to follow
        return UniqueFd(::fcntl(childEnds[1].get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    return UniqueFd();
  };
  childEnds[1] = outputEnd(options.output, options.outputFd, outCapture, &result.output, &result.outputTruncated);
  childEnds[2] = outputEnd(options.errors, options.errorFd, errCapture, &result.errors, &result.errorsTruncated);
  for (const UniqueFd& end : childEnds) {
    if (!end.valid()) return std::unexpected(ChildError::ResourceFailure);
  }

  ChildLaunch launch;
  launch.program = std::move(path);
  launch.argv = std::move(argv);
  launch.environment = std::move(environment);
  launch.workingDirectory = options.workingDirectory;
  for (std::size_t i = 0; i < childEnds.size(); ++i) launch.streams[i] = ChildStream::descriptor(childEnds[i].get());
  launch.group = ChildGroup::Own;
  launch.closeOtherDescriptors = true;
  launch.allSignalsDefault = true;
  const std::expected<pid_t, int> started = startChild(launch);
  // Only creating the process fails with EAGAIN; what else fails is the
  // child's own start (its directory, its program).
  if (!started) {
    return std::unexpected(started.error() == EAGAIN ? ChildError::ResourceFailure : ChildError::ExecFailed);
  }
  const pid_t pid = *started;
  // Not yet reaped, so the pid still names our child.
  UniqueFd pidfd(pidfdOpen(pid));
  for (UniqueFd& end : childEnds) end.reset();
  if (!pidfd.valid()) {
    // Without a pidfd the child cannot be watched safely; it is ended at once.
    ::kill(pid, SIGKILL);
    (void)waitpidRetry(pid, nullptr, 0);
    return std::unexpected(ChildError::ResourceFailure);
  }

  std::string_view pendingInput = options.input ? std::string_view(*options.input) : std::string_view();
  if (inputWrite.valid()) {
    setNonBlocking(inputWrite.get());
    if (pendingInput.empty()) inputWrite.reset();
  }
  for (Capture* c : {&outCapture, &errCapture}) {
    if (c->fd.valid()) setNonBlocking(c->fd.get());
  }

  bool exited = false;
  std::int64_t exitedAt = 0;
  // The time limit may be spent before the runner first looks (a busy
  // machine, a slow stop check): one pass that does not wait still takes
  // the exit and the output already there before the limit ends the run.
  bool lastLookTaken = false;
  bool killedAtLimit = false;
  // Why the child is being stopped before its own end, and when the grace
  // given by SIGTERM runs out (the group is then killed).
  enum class Stop { None, OutputBound, Requested, TimeLimit };
  Stop stop = Stop::None;
  std::int64_t killAt = 0;
  bool killed = false;
  const auto beginStop = [&](Stop why) {
    stop = why;
    if (options.terminateGraceMs > 0) {
      signalGroup(pidfd.get(), pid, SIGTERM);
      killAt = monotonicMs() + options.terminateGraceMs;
    } else {
      killGroup(pidfd.get(), pid);
      killed = true;
    }
  };
  const auto timedOut = [&] {
    // Also after the leader exited: a child it left behind may hold a pipe.
    killGroup(pidfd.get(), pid);
    (void)reap(pidfd.get());
    return std::unexpected(ChildError::TimedOut);
  };
  for (;;) {
    const std::int64_t now = monotonicMs();
    if (stop != Stop::None && !killed && now >= killAt) {
      killGroup(pidfd.get(), pid);
      killed = true;
    }
    if (stop == Stop::TimeLimit && (exited || killed)) return timedOut();
    if (exited && !outCapture.fd.valid() && !errCapture.fd.valid()) break;
    if (exited && options.afterExitDrainMs) {
      if (now - exitedAt >= *options.afterExitDrainMs) {
        result.streamsLeftOpen = true;
        break;
      }
    } else if (now >= deadline && (exited || stop == Stop::None)) {
      if (!lastLookTaken) {
        lastLookTaken = true;  // the poll below, its wake time already past, does not wait
      } else {
        // A stop already under way is bounded by its grace, not the limit.
        if (exited || options.terminateGraceMs <= 0) return timedOut();
        beginStop(Stop::TimeLimit);
        continue;
      }
    }
    if (stop == Stop::None && !exited && options.stopCheck && options.stopCheck()) {
      beginStop(Stop::Requested);
      continue;
    }

    // Wake for whichever comes first: the time limit, the end of a grace,
    // the end of the wait after the exit, or the next stop check.
    std::int64_t wakeAt = deadline;
    if (exited) {
      if (options.afterExitDrainMs) wakeAt = exitedAt + *options.afterExitDrainMs;
      if (stop != Stop::None && !killed) wakeAt = std::min(wakeAt, killAt);
    } else if (stop != Stop::None) {
      wakeAt = killed ? now + kStopCheckMs : killAt;  // the exit itself wakes the poll
    } else if (options.stopCheck) {
      wakeAt = std::min(deadline, now + kStopCheckMs);
    }
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto add = [&](int fd, short events) {
      fds[count++] = pollfd{fd, events, 0};
      return count - 1;
    };
    const std::size_t pidIndex = exited ? fds.size() : add(pidfd.get(), POLLIN);
    const std::size_t inIndex = inputWrite.valid() ? add(inputWrite.get(), POLLOUT) : fds.size();
    const std::size_t outIndex = outCapture.fd.valid() ? add(outCapture.fd.get(), POLLIN) : fds.size();
    const std::size_t errIndex = errCapture.fd.valid() ? add(errCapture.fd.get(), POLLIN) : fds.size();
    const int ready = pollUntil(fds.data(), count, wakeAt);
    if (ready < 0) {
      killGroup(pidfd.get(), pid);
      (void)reap(pidfd.get());
      return std::unexpected(ChildError::WaitFailed);
    }
    if (inIndex < count && fds[inIndex].revents != 0) {
      if (!writeAvailable(inputWrite.get(), pendingInput)) inputWrite.reset();
    }
    if (outIndex < count && fds[outIndex].revents != 0) {
      if (!readAvailable(outCapture, options.outputLimit)) outCapture.fd.reset();
    }
    if (errIndex < count && fds[errIndex].revents != 0) {
      if (!readAvailable(errCapture, options.errorLimit.value_or(options.outputLimit))) errCapture.fd.reset();
    }
    if (result.outputTruncated || result.errorsTruncated) {
      if (options.killAtOutputLimit && !killedAtLimit) {
        killGroup(pidfd.get(), pid);
        killedAtLimit = true;
      } else if (options.stopAtOutputLimit && stop == Stop::None) {
        beginStop(Stop::OutputBound);
      }
    }
    if (pidIndex < count && fds[pidIndex].revents != 0) {
      exited = true;
      exitedAt = monotonicMs();
      inputWrite.reset();
    }
  }
  for (Capture* c : {&outCapture, &errCapture}) c->fd.reset();
  result.stopRequested = stop == Stop::Requested;

  std::expected<siginfo_t, ChildError> info = reap(pidfd.get());
  if (!info) return std::unexpected(info.error());
  if (info->si_code == CLD_EXITED) {
    result.exitStatus = info->si_status;
  } else {
    result.termSignal = info->si_status;
  }
  return result;
}

}  // namespace orvex
