/*
 * Starts the child over two pipes, keeping as members only the write end of its input and the read
 * end of its output. nextLine feeds stamped reads into a LineBuffer, while readLines appends raw
 * chunks to bulk_. wait records the reaped status that waitStatus reports afterwards.
 */
#include "tests/support/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/posix/child_start.h"
#include "common/posix/clock.h"
#include "common/posix/retrying_calls.h"
#include "tests/support/daemon_endings.h"

namespace orvex::e2e {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

PipedChild::PipedChild(PipedChildOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  if (options.argv.empty()) {
    startError_ = "no program to run";
    return;
  }
  auto in = openPipe();
  auto out = openPipe();
  if (!in || !out) {
    startError_ = std::string("pipe2: ") + std::strerror(in ? out.error() : in.error());
    return;
  }
  in_ = std::move(in->write);
  out_ = std::move(out->read);
  UniqueFd errors;
  if (options.stderrPath) {
    // Opened before spawning, so a bad path fails the start; O_APPEND keeps what the file already
    // held.
    errors = UniqueFd(openRetry(options.stderrPath->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    if (!errors.valid()) {
      startError_ = "posix_spawn " + options.argv[0] + ": " + std::strerror(errno);
      return;
    }
  }
  ChildLaunch launch;
  launch.argv = std::move(options.argv);
  launch.environment = std::move(options.environment);
  // Standard error gets a descriptor only for a file; otherwise the child inherits the caller's.
  launch.streams[0] = ChildStream::descriptor(in->read.get());
  launch.streams[1] = ChildStream::descriptor(out->write.get());
  if (errors.valid()) launch.streams[2] = ChildStream::descriptor(errors.get());
  const auto started = startChild(launch);
  if (!started) {
    startError_ = "posix_spawn " + launch.argv[0] + ": " + std::strerror(started.error());
    return;
  }
  // Set only after a successful start, so started() is false on every early return above.
  pid_ = *started;
  noteChildStarted(pid_, launch.argv, launch.workingDirectory, launch.environment);
}

PipedChild::~PipedChild() { kill(); }

bool PipedChild::send(std::string_view data) { return in_.valid() && writeAllBytes(in_.get(), data).has_value(); }

std::optional<RawLine> PipedChild::nextLine(Clock::time_point deadline) {
  for (;;) {
    // A buffered line comes first, so lines already read are returned even past the deadline or
    // the end of the output.
    if (auto text = lines_.take()) return RawLine{std::move(*text), arrived_};
    if (ended_ || !out_.valid()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Past the deadline, one look without waiting: what is already waiting
    // is taken before giving up.
    if (left <= 0) {
      if (lookedPast_ == deadline) return std::nullopt;
      lookedPast_ = deadline;
    }
    pollfd p{out_.get(), POLLIN, 0};
    // A timed-out poll loops back to recheck the deadline rather than returning at once.
    if (pollUntil(&p, 1, monotonicMs() + std::max<std::int64_t>(left, 0)) <= 0) continue;
    std::array<char, kReadBytes> chunk;
    const ssize_t n = readRetry(out_.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    // There is one stamp per read, so every line this chunk completes shares its arrival time.
    arrived_ = Clock::now();
    lines_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

bool PipedChild::readLines(std::size_t count) {
  bulk_.clear();
  std::array<char, kReadBytes> chunk;
  while (count > 0) {
    const ssize_t n = out_.valid() ? readRetry(out_.get(), chunk.data(), chunk.size()) : -1;
    if (n <= 0) return false;
    bulk_.append(chunk.data(), static_cast<std::size_t>(n));
    // Line feeds are counted per chunk; with count 3 and five line feeds in one read, min brings
    // count to 0.
    count -= std::min(count, static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + n, '\n')));
  }
  return true;
}

int PipedChild::finish() {
  closeInput();
  std::array<char, kReadBytes> sink;
  // Read to end of file, so a child blocked on a full pipe can finish before it is reaped.
  while (out_.valid() && readRetry(out_.get(), sink.data(), sink.size()) > 0) {
  }
  ended_ = true;
  return wait();
}

int PipedChild::wait() {
  // A child never started, or already reaped, gets -1 without another waitpid.
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t reaped = waitpidRetry(pid_, &status, 0);
  if (reaped > 0) {
    noteChildEnded(reaped, status);
    reapedStatus_ = status;
  }
  pid_ = -1;
  // Gives the code of a normal exit, e.g. 3 for exit(3), and -1 otherwise, as after a signal.
  return reaped > 0 ? exitStatusOf(status) : -1;
}

std::optional<int> PipedChild::waitStatus(Clock::time_point deadline) const {
  if (reapedStatus_) return reapedStatus_;
  if (pid_ <= 0) return std::nullopt;
  return peekEndedChild(pid_, deadline);
}

void PipedChild::kill() {
  // Killed before its input closes: a daemon that saw the end of its input
  // first could stop cleanly instead, and a test asking for a kill gets one.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  closeInput();
  if (pid_ > 0) wait();
}

}  // namespace orvex::e2e
