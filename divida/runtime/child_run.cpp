#include "common/posix/clock.h"
#include "common/posix/retrying_calls.h"
#include "common/text_checks.h"
#include "divida/runtime/child_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace orvex::divida {

namespace {

// Nanoseconds per millisecond of the monotonic clock.
inline constexpr std::uint64_t kNsPerMs = 1'000'000;

void reap(pid_t pid, int* status) { (void)waitpidRetry(pid, status, 0); }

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
  UniqueFd fd;
  std::string* sink = nullptr;
};

// Reads what the pipe holds now. Ends at end of output (closing the pipe) or
// when nothing more is ready; StreamTooLong when the sink passes `limit`.
Result<void> drain(Collector& collector, std::size_t limit) {
  std::array<char, kChildRunReadChunk> buffer;
  while (collector.fd.valid()) {
    const ssize_t n = readRetry(collector.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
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

}  // namespace

Result<CollectedRun> PosixChildRunner::runAndCollect(std::span<const std::string> argv,
                                                     const ChildEnvironment& environment, std::size_t outputLimit,
                                                     std::uint64_t timeLimitMs) {
  if (argv.empty()) return fail(Error::InvalidRuntimeValue);
  for (const auto& arg : argv) {
    if (hasNul(arg)) return fail(Error::InvalidRuntimeValue);
  }
  const std::vector<std::string> assignments = environment.assignments();
  for (const auto& assignment : assignments) {
    if (hasNul(assignment)) return fail(Error::InvalidRuntimeValue);
  }
  auto output = openChildPipe(PipeEnd::Read);
  if (!output) return fail(output.error());
  auto error = openChildPipe(PipeEnd::Read);
  if (!error) return fail(error.error());

  const std::uint64_t startMs = io_.monotonicNs() / kNsPerMs;
  const ChildStreams streams{-1, output->write.get(), error->write.get()};
  auto pid = spawnChild(argv, assignments, std::nullopt, streams, true);
  if (!pid) return fail(pid.error());
  StartedChild child(*pid);
  output->write.reset();
  error->write.reset();

  UniqueFd exitWatch(openExitWatch(*pid));
  if (!exitWatch.valid()) return fail(errorFromErrno(errno));

  CollectedRun run;
  std::array<Collector, 2> collectors{Collector{std::move(output->read), &run.standardOutput},
                                      Collector{std::move(error->read), &run.standardError}};
  for (;;) {
    const std::uint64_t elapsed = io_.monotonicNs() / kNsPerMs - startMs;
    // Past the limit, one last look without waiting: a child that ended in
    // time is not timed out because this thread came back to it late.
    const bool late = elapsed >= timeLimitMs;
    const std::uint64_t remaining = late ? 0 : timeLimitMs - elapsed;
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = pollfd{exitWatch.get(), POLLIN, 0};
    for (auto& collector : collectors) {
      if (collector.fd.valid()) fds[count++] = pollfd{collector.fd.get(), POLLIN, 0};
    }
    const int timeout = remaining > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(remaining);
    // A signal does not stretch the wait: it ends when it would have.
    const int ready = pollUntil(fds.data(), count, orvex::monotonicMs() + timeout);
    if (ready < 0) return fail(errorFromErrno(errno));
    for (auto& collector : collectors) {
      if (auto r = drain(collector, outputLimit); !r) return fail(r.error());
    }
    if ((fds[0].revents & POLLIN) != 0) break;
    if (late) return fail(Error::Timeout);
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
}

}  // namespace orvex::divida
