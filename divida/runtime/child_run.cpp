#include "common/text_checks.h"
#include "divida/runtime/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

namespace orvex::divida {

namespace {

// Nanoseconds per millisecond of the monotonic clock.
inline constexpr std::uint64_t kNsPerMs = 1'000'000;

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps a descriptor above the standard streams, so that wiring the
// child's streams can never overwrite one source with another (the daemon's
// own 0..2 are always open, but a caller's need not be). Close-on-exec.
int aboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

struct OwnedPipe {
  OwnedFd read;
  OwnedFd write;
};

Result<void> makePipe(OwnedPipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorFromErrno(errno));
  pipe.read = OwnedFd(aboveStdio(fds[0]));
  pipe.write = OwnedFd(aboveStdio(fds[1]));
  if (!pipe.read.valid() || !pipe.write.valid()) return fail(errorFromErrno(errno));
  // Only our end is non-blocking; the child writes to a blocking pipe.
  const int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errorFromErrno(errno));
  return {};
}

void reap(pid_t pid, int* status) {
  int ignored = 0;
  while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// The child leads its own group: killing the group takes whatever it
// started along with it.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid, nullptr);
}

// A started child that is killed and reaped unless it was reaped already,
// whichever way the run ends.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  ~StartedChild() {
    if (pid_ > 0) killAndReap(pid_);
  }
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the child, which has exited, and answers its wait status.
  int reapExited() {
    int status = 0;
    reap(pid_, &status);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// A pidfd: readable once the child has exited, and immune to pid reuse
// because the child stays unreaped until we wait for it. (The C library's
// own wrapper is declared without C linkage in this glibc, so the system
// call is made directly.)
int openExitWatch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }


// One output pipe of the child being collected.
struct Collector {
  OwnedFd fd;
  std::string* sink = nullptr;
};

// Reads what the pipe holds now. Ends at end of output (closing the pipe) or
// when nothing more is ready; StreamTooLong when the sink passes `limit`.
Result<void> drain(Collector& collector, std::size_t limit) {
  std::array<char, kChildRunReadChunk> buffer;
  while (collector.fd.valid()) {
    const ssize_t n = ::read(collector.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return fail(errorFromErrno(errno));
    }
    if (n == 0) {
      collector.fd.reset();
      return {};
    }
    if (collector.sink->size() + static_cast<std::size_t>(n) > limit) return fail(Error::StreamTooLong);
    collector.sink->append(buffer.data(), static_cast<std::size_t>(n));
  }
  return {};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int configure(int input, int output, int error) {
    if (!actionsReady_ || !attrReady_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO); rc != 0) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO); rc != 0) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, error, STDERR_FILENO); rc != 0) return rc;
    // Whatever else this process holds, close-on-exec or not, stays out.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); rc != 0) return rc;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsReady_ = false;
  bool attrReady_ = false;
};

}  // namespace

Result<CollectedRun> PosixChildRunner::runAndCollect(std::span<const std::string> argv,
                                                     const ChildEnvironment& environment, std::size_t outputLimit,
                                                     std::uint64_t timeLimitMs) {
  if (argv.empty()) return fail(Error::InvalidRuntimeValue);
  for (const auto& arg : argv) {
    if (hasNul(arg)) return fail(Error::InvalidRuntimeValue);
  }
  try {
    std::vector<std::string> assignments = environment.assignments();
    for (const auto& assignment : assignments) {
      if (hasNul(assignment)) return fail(Error::InvalidRuntimeValue);
    }
    std::vector<char*> argvPointers;
    argvPointers.reserve(argv.size() + 1);
    for (const auto& arg : argv) argvPointers.push_back(const_cast<char*>(arg.c_str()));
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    envPointers.reserve(assignments.size() + 1);
    for (auto& assignment : assignments) envPointers.push_back(assignment.data());
    envPointers.push_back(nullptr);

    OwnedFd input(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!input.valid()) return fail(errorFromErrno(errno));
    OwnedPipe output;
    OwnedPipe error;
    if (auto r = makePipe(output); !r) return fail(r.error());
    if (auto r = makePipe(error); !r) return fail(r.error());

    SpawnSetup setup;
    if (int rc = setup.configure(input.get(), output.write.get(), error.write.get()); rc != 0) {
      return fail(errorFromErrno(rc));
    }
    const std::uint64_t startMs = io_.monotonicNs() / kNsPerMs;
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv.front().c_str(), setup.actions(), setup.attr(), argvPointers.data(),
                               envPointers.data());
        rc != 0) {
      return fail(errorFromErrno(rc));
    }
    StartedChild child(pid);
    input.reset();
    output.write.reset();
    error.write.reset();

    OwnedFd exitWatch(aboveStdio(openExitWatch(pid)));
    if (!exitWatch.valid()) return fail(errorFromErrno(errno));

    CollectedRun run;
    std::array<Collector, 2> collectors{Collector{std::move(output.read), &run.standardOutput},
                                        Collector{std::move(error.read), &run.standardError}};
    for (;;) {
      const std::uint64_t elapsed = io_.monotonicNs() / kNsPerMs - startMs;
      if (elapsed >= timeLimitMs) return fail(Error::Timeout);
      const std::uint64_t remaining = timeLimitMs - elapsed;
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      fds[count++] = pollfd{exitWatch.get(), POLLIN, 0};
      for (auto& collector : collectors) {
        if (collector.fd.valid()) fds[count++] = pollfd{collector.fd.get(), POLLIN, 0};
      }
      const int timeout = remaining > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(remaining);
      const int ready = ::poll(fds.data(), count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(errorFromErrno(errno));
      }
      for (auto& collector : collectors) {
        if (auto r = drain(collector, outputLimit); !r) return fail(r.error());
      }
      if ((fds[0].revents & POLLIN) != 0) break;
    }
    // The child has exited: what it wrote is in the pipes now. Output that
    // something it left behind may still write is not waited for.
    for (auto& collector : collectors) {
      if (auto r = drain(collector, outputLimit); !r) return fail(r.error());
    }
    const int status = child.reapExited();
    run.exitedNormally = WIFEXITED(status);
    run.exitStatus = run.exitedNormally ? WEXITSTATUS(status) : 0;
    return run;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace orvex::divida
