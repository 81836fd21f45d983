/*
 * Wraps Linux system calls behind PosixIo, turning a failing call's errno into an Error at once
 * and retrying interrupted calls through the retry helpers. It also holds the shared child-start
 * path. openChildPipe makes pipes whose ends sit above descriptors 0 to 2, and spawnChild places
 * given descriptors, or /dev/null, on a new child's standard streams. spawnPiped chains the two:
 * two pipes, one spawn, and then it hands the daemon's two ends to the caller. writeAllAt and
 * readExactAt sit on top of any Io and loop over its single positional transfers.
 */
#include "divida/base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "common/posix/child_start.h"
#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"

namespace orvex::divida {
namespace {

// errno is read here, so it must be called straight after the failing call, before anything else
// can overwrite it.
std::unexpected<Error> lastError() { return fail(errorFromErrno(errno)); }

// Loops over short writes, dropping the bytes already written until none remain.
Result<void> writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = writeRetry(fd, data.data(), data.size());
    if (n < 0) return lastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A descriptor moved above the standard streams (close-on-exec), so that
// putting a child's streams in place can never overwrite one source with
// another (the daemon's own 0..2 are always open, but a caller's need not be).
UniqueFd aboveStdio(UniqueFd fd) {
  // Only a valid descriptor of 0, 1 or 2 is duplicated, to the lowest free one at 3 or above. For
  // example, a pipe2 that got 0 and 1 because the caller's stdin and stdout were closed yields
  // ends of 3 or more. A failed fcntl gives an invalid handle, which openChildPipe checks.
  if (!fd.valid() || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

Result<pid_t> spawnChild(std::span<const std::string> argv, std::span<const std::string> environment,
                         const std::optional<std::string>& workingDirectory, ChildStreams streams,
                         bool ownProcessGroup) {
  // argv[0] is the program path, so an empty argv cannot be spawned.
  if (argv.empty()) return fail(Error::InvalidRuntimeValue);
  ChildLaunch launch;
  launch.argv.assign(argv.begin(), argv.end());
  launch.environment = std::vector<std::string>(environment.begin(), environment.end());
  launch.workingDirectory = workingDirectory;
  // A negative descriptor in ChildStreams means the child gets /dev/null on that stream.
  const auto stream = [](int fd) { return fd >= 0 ? ChildStream::descriptor(fd) : ChildStream::nullDevice(); };
  launch.streams = {stream(streams.input), stream(streams.output), stream(streams.error)};
  launch.group = ownProcessGroup ? ChildGroup::Own : ChildGroup::Caller;
  // Only the three standard streams reach the child: every descriptor of
  // the daemon is close-on-exec, and those it inherited without the flag
  // from its own parent are closed in the child too. Signals start at
  // their defaults and unblocked, whatever the daemon installed for itself.
  launch.closeOtherDescriptors = true;
  launch.allSignalsDefault = true;
  auto pid = startChild(launch);
  // startChild reports an errno value, converted here into the daemon's Error.
  if (!pid) return fail(errorFromErrno(pid.error()));
  return *pid;
}

Result<ChildPipe> openChildPipe(PipeEnd nonBlocking) {
  int fds[2] = {-1, -1};
  // O_CLOEXEC is set at creation, so no moment exists in which another thread's exec could inherit
  // the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return lastError();
  ChildPipe pipe{aboveStdio(UniqueFd(fds[0])), aboveStdio(UniqueFd(fds[1]))};
  // Checked after aboveStdio, since its fcntl may fail; errno then comes from that fcntl.
  if (!pipe.read.valid() || !pipe.write.valid()) return lastError();
  // Only the daemon's end becomes non-blocking; the child's end keeps blocking.
  const int daemonEnd = nonBlocking == PipeEnd::Read ? pipe.read.get() : pipe.write.get();
  const int flags = ::fcntl(daemonEnd, F_GETFL);
  // The current flags are read and O_NONBLOCK is ORed in, so the other status flags stay as they
  // were.
  if (flags < 0 || ::fcntl(daemonEnd, F_SETFL, flags | O_NONBLOCK) != 0) return lastError();
  return pipe;
}

Result<void> writeAllAt(Io& io, int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    auto n = io.pwrite(fd, data, offset);
    if (!n) return fail(n.error());
    // A write of zero bytes would never shrink the data, so it becomes InputOutput instead of an
    // endless loop.
    if (*n == 0) return fail(Error::InputOutput);
    data.remove_prefix(*n);
    offset += *n;
  }
  return {};
}

Result<void> readExactAt(Io& io, int fd, std::span<char> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    auto n = io.pread(fd, buffer, offset);
    if (!n) return fail(n.error());
    // Bytes read before the early end stay in the buffer, but the caller gets only EndOfStream.
    if (*n == 0) return fail(Error::EndOfStream);
    buffer = buffer.subspan(*n);
    offset += *n;
  }
  return {};
}

Result<UniqueFd> PosixIo::open(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(openRetry(path.c_str(), flags, mode));
  // An invalid handle means openRetry failed and errno still holds its cause.
  if (!fd.valid()) return lastError();
  return fd;
}

void PosixIo::close(int fd) {
  // Retrying close after EINTR could close a descriptor another thread just got.
  ::close(fd);
}

Result<std::size_t> PosixIo::pwrite(int fd, std::string_view data, std::uint64_t offset) {
  const ssize_t n = pwriteRetry(fd, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> PosixIo::pread(int fd, std::span<char> buffer, std::uint64_t offset) {
  const ssize_t n = preadRetry(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> PosixIo::fileSize(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return lastError();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> PosixIo::fsync(int fd) {
  if (retryInterrupted([&] { return ::fsync(fd); }) != 0) return lastError();
  return {};
}

Result<void> PosixIo::fdatasync(int fd) {
  if (retryInterrupted([&] { return ::fdatasync(fd); }) != 0) return lastError();
  return {};
}

Result<void> PosixIo::fchmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return lastError();
  return {};
}

Result<void> PosixIo::lockExclusive(int fd) {
  // LOCK_NB makes a lock held elsewhere fail at once, with WouldBlock, instead of waiting.
  if (retryInterrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return lastError();
  return {};
}

Result<void> PosixIo::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

Result<void> PosixIo::exchange(const std::string& a, const std::string& b) {
  // RENAME_EXCHANGE needs both names to exist; neither is ever missing in between.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return lastError();
  return {};
}

Result<void> PosixIo::truncate(int fd, std::uint64_t size) {
  // Checked before the cast, since a size above off_t's maximum, such as 2^63, would turn
  // negative.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(Error::FileTooBig);
  if (retryInterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) return lastError();
  return {};
}

Result<void> PosixIo::makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return lastError();
  return {};
}

Result<void> PosixIo::chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return lastError();
  return {};
}

Result<FileKind> PosixIo::fileKind(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is an answer here, not an error; any other stat failure is returned.
    if (errno == ENOENT) return FileKind::Missing;
    return lastError();
  }
  return S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
}

Result<void> PosixIo::syncDirectory(const std::string& path) {
  // Fsyncing the directory itself makes entries created or renamed in it durable.
  const UniqueFd directory(openRetry(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!directory.valid()) return lastError();
  if (retryInterrupted([&] { return ::fsync(directory.get()); }) != 0) return lastError();
  return {};
}

Result<std::string> PosixIo::currentDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return lastError();
  // getcwd writes a NUL-terminated string into the PATH_MAX buffer, so the string is cut at that
  // NUL.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  // getcwd of a removed directory answers "(unreachable)/..." on some kernels.
  if (buf.empty() || buf[0] != '/') return fail(Error::FileNotFound);
  return buf;
}

Result<std::string> PosixIo::resolvePath(const std::string& path) {
  // realpath writes at most PATH_MAX bytes with its NUL.
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(path.c_str(), resolved.data()) == nullptr) return lastError();
  return std::string(resolved.data());
}

Result<FileStatus> PosixIo::fileStatus(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return lastError();
  FileStatus status;
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  status.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file-type
  // bits.
  status.permissions = st.st_mode & 07777;
  status.regular = S_ISREG(st.st_mode);
  status.modified = st.st_mtim;
  status.changed = st.st_ctim;
  return status;
}

Result<PipedChild> PosixIo::spawnPiped(std::span<const std::string> argv, std::span<const std::string> environment,
                                       const std::optional<std::string>& workingDirectory) {
  // The daemon writes the child's input, so that pipe's write end is the non-blocking one.
  auto toChild = openChildPipe(PipeEnd::Write);
  if (!toChild) return fail(toChild.error());
  // The daemon reads the child's output, so here the read end is non-blocking.
  auto fromChild = openChildPipe(PipeEnd::Read);
  if (!fromChild) return fail(fromChild.error());
  // The error stream is -1, which spawnChild turns into /dev/null.
  const ChildStreams streams{toChild->read.get(), fromChild->write.get(), -1};
  auto pid = spawnChild(argv, environment, workingDirectory, streams, false);
  if (!pid) return fail(pid.error());
  // Only the daemon's ends are released to the caller; the child's ends stay in the local pipes.
  // On any earlier failure, no end is handed out.
  return PipedChild{*pid, toChild->write.release(), fromChild->read.release()};
}

Result<bool> PosixIo::waitReady(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready < 0) {
    // An interrupting signal counts as a timeout, so deadline loops simply call again.
    if (errno == EINTR) return false;
    return lastError();
  }
  return ready > 0;
}

Result<std::size_t> PosixIo::read(int fd, std::span<char> buffer) {
  const ssize_t n = readRetry(fd, buffer.data(), buffer.size());
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> PosixIo::write(int fd, std::string_view data) {
  const ssize_t n = writeRetry(fd, data.data(), data.size());
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

void PosixIo::killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)waitpidRetry(pid, nullptr, 0);
}

Result<void> PosixIo::writeStdout(std::string_view data) { return writeWhole(STDOUT_FILENO, data); }

Result<void> PosixIo::writeStderr(std::string_view data) { return writeWhole(STDERR_FILENO, data); }

Result<std::size_t> PosixIo::readStdin(std::span<char> buffer) {
  const ssize_t n = readRetry(STDIN_FILENO, buffer.data(), buffer.size());
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<bool> PosixIo::waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) {
  // Standard input and a handful of agent pipes: a small fixed array.
  constexpr std::size_t kMaxWatched = 16;
  std::array<struct pollfd, kMaxWatched> fds{};
  fds[0] = {STDIN_FILENO, POLLIN, 0};
  std::size_t count = 1;
  for (const int fd : alsoWakeOn) {
    // Past 16 descriptors in all, standard input plus 15, any further ones are silently not
    // watched.
    if (count == kMaxWatched) break;
    fds[count++] = {fd, POLLIN, 0};
  }
  // poll takes an int, so long waits are capped; 5,000,000,000 ms becomes INT_MAX.
  const int timeout = static_cast<int>(std::min<std::uint64_t>(timeoutMs, INT_MAX));
  const int r = ::poll(fds.data(), count, timeout);
  if (r < 0) {
    if (errno == EINTR) return false;
    return lastError();
  }
  // Wake-ups on alsoWakeOn alone give false; only activity on descriptor 0 gives true.
  return r > 0 && fds[0].revents != 0;
}

Result<void> PosixIo::writeStdoutParts(std::span<const std::string_view> parts) {
  // Parts go out in batches of at most this many, well under IOV_MAX.
  constexpr std::size_t kMaxIovecs = 64;
  std::array<struct iovec, kMaxIovecs> iov{};
  while (!parts.empty()) {
    std::size_t count = 0;
    for (; count < parts.size() && count < kMaxIovecs; ++count) {
      iov[count].iov_base = const_cast<char*>(parts[count].data());
      iov[count].iov_len = parts[count].size();
    }
    // The batch is consumed from parts before writing, and the inner loop then finishes it whole.
    parts = parts.subspan(count);
    std::size_t first = 0;
    while (first < count) {
      const ssize_t n = retryInterrupted(
          [&] { return ::writev(STDOUT_FILENO, iov.data() + first, static_cast<int>(count - first)); });
      if (n < 0) return lastError();
      // Step over what was written: whole parts, then into a partial one.
      auto left = static_cast<std::size_t>(n);
      // Example: parts of 4, 4 and 4 bytes, and writev returns 6. The first part is skipped and
      // left is 2, so the second part resumes at byte 2 with 2 bytes left.
      while (first < count && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return {};
}

Result<void> PosixIo::detachStdin() {
  // If descriptor 0 was closed, open takes the lowest free number and lands on 0.
  UniqueFd null(openRetry("/dev/null", O_RDONLY));
  if (!null.valid()) return lastError();
  // Opened onto 0 itself: it stays there, never closed.
  if (null.get() == STDIN_FILENO) {
    (void)null.release();
    return {};
  }
  // dup2 replaces whatever descriptor 0 held; the extra /dev/null handle is then left to its
  // owner.
  if (dup2Retry(null.get(), STDIN_FILENO) < 0) return lastError();
  return {};
}

std::int64_t PosixIo::wallClockMs() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds to milliseconds first, so the sum cannot overflow 64 bits.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t PosixIo::monotonicNs() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are scaled in 64 bits, so the nanosecond sum does not overflow for centuries of
  // uptime.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void PosixIo::randomBytes(std::span<std::uint8_t> out) {
  // Only a kernel without getrandom fails here; ids from a weaker source
  // could collide, so there is no fallback.
  if (!fillRandom(out.data(), out.size())) std::abort();
}

void PosixIo::sleepMs(std::uint64_t ms) {
  // Limited to the largest int64, since orvex::sleepMs takes a signed count; its result is
  // ignored.
  const auto bounded = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  (void)orvex::sleepMs(static_cast<std::int64_t>(bounded));
}

}  // namespace orvex::divida
