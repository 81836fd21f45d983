/*
 * Wraps every PosixIo operation so that a test can fail it, alter its result or replace it with
 * scripted data. Each file or process operation first asks the `fault` hook through check, with
 * the path it concerns. A returned error fails the operation without performing it; otherwise the
 * call goes to PosixIo. Descriptor operations find their path in paths_, which open and spawnPiped
 * fill and close clears; mutex_ guards that map and the hook calls. Stream, stdin, clock and
 * random fields, when set, replace the real calls.
 */
#include "divida/state/testing/faulty_io.h"

#include <algorithm>
#include <memory>

namespace orvex::divida::testing {

// Holding mutex_ while the hook runs means hook calls from concurrent file operations never
// overlap, so a failOn counter is only ever changed by one thread at a time.
std::optional<Error> FaultyIo::check(IoOp op, const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (fault) return fault(op, path);
  return std::nullopt;
}

// A descriptor never opened through open or spawnPiped maps to the empty string, and the hook sees
// that as its path.
std::string FaultyIo::pathOf(int fd) const {
  const std::lock_guard lock(mutex_);
  auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

void FaultyIo::failOn(IoOp op, std::string suffix, Error error, int skip) {
  // The skip count lives in a shared int so every copy of the stored lambda decrements the same
  // counter. With skip = 2, the first two matching calls pass and the third and every later one
  // fail. Calling failOn again replaces any previous `fault` hook.
  auto remaining = std::make_shared<int>(skip);
  fault = [op, suffix = std::move(suffix), error, remaining](IoOp o, const std::string& path) -> std::optional<Error> {
    // The size test comes first, so the subtraction cannot wrap. An empty suffix matches every
    // path for that op.
    if (o != op || path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::nullopt;
    }
    if (*remaining > 0) {
      --*remaining;
      return std::nullopt;
    }
    return error;
  };
}

Result<UniqueFd> FaultyIo::open(const std::string& path, int flags, mode_t mode) {
  // The hook runs before the real open, so a failed open adds nothing to paths_.
  if (auto e = check(IoOp::Open, path)) return fail(*e);
  auto fd = PosixIo::open(path, flags, mode);
  if (fd) {
    // The handle closes the descriptor itself, so an entry outlives it:
    // the next descriptor with its number replaces it here.
    const std::lock_guard lock(mutex_);
    paths_[fd->get()] = path;
  }
  return fd;
}

void FaultyIo::close(int fd) {
  {
    const std::lock_guard lock(mutex_);
    paths_.erase(fd);
  }
  PosixIo::close(fd);
}

Result<std::size_t> FaultyIo::pwrite(int fd, std::string_view data, std::uint64_t offset) {
  if (auto e = check(IoOp::Pwrite, pathOf(fd))) return fail(*e);
  // At least one byte is always passed on, even when shortWrites is 0. With shortWrites = 3 and 10
  // bytes of data, this call writes 3.
  if (shortWrites) data = data.substr(0, std::max<std::size_t>(1, *shortWrites));
  return PosixIo::pwrite(fd, data, offset);
}

Result<std::size_t> FaultyIo::pread(int fd, std::span<char> buffer, std::uint64_t offset) {
  if (auto e = check(IoOp::Pread, pathOf(fd))) return fail(*e);
  return PosixIo::pread(fd, buffer, offset);
}

Result<std::uint64_t> FaultyIo::fileSize(int fd) {
  const std::string path = pathOf(fd);
  if (auto e = check(IoOp::FileSize, path)) return fail(*e);
  if (sizeOverride) {
    // If the override returns nullopt for this path, the real size is reported.
    if (auto size = sizeOverride(path)) return *size;
  }
  return PosixIo::fileSize(fd);
}

Result<void> FaultyIo::fsync(int fd) {
  if (auto e = check(IoOp::Fsync, pathOf(fd))) return fail(*e);
  return PosixIo::fsync(fd);
}

Result<void> FaultyIo::fdatasync(int fd) {
  // fdatasync is checked as IoOp::Fsync, so one fault rule covers both sync calls.
  if (auto e = check(IoOp::Fsync, pathOf(fd))) return fail(*e);
  return PosixIo::fdatasync(fd);
}

Result<void> FaultyIo::fchmod(int fd, mode_t mode) {
  if (auto e = check(IoOp::Fchmod, pathOf(fd))) return fail(*e);
  return PosixIo::fchmod(fd, mode);
}

Result<void> FaultyIo::lockExclusive(int fd) {
  if (auto e = check(IoOp::Lock, pathOf(fd))) return fail(*e);
  return PosixIo::lockExclusive(fd);
}

Result<void> FaultyIo::rename(const std::string& from, const std::string& to) {
  if (auto e = check(IoOp::Rename, from)) return fail(*e);
  return PosixIo::rename(from, to);
}

Result<void> FaultyIo::exchange(const std::string& a, const std::string& b) {
  // exchange is checked as IoOp::Rename with only the first name, so a rule on `b`'s suffix never
  // fires here.
  if (auto e = check(IoOp::Rename, a)) return fail(*e);
  return PosixIo::exchange(a, b);
}

Result<void> FaultyIo::truncate(int fd, std::uint64_t size) {
  if (auto e = check(IoOp::Truncate, pathOf(fd))) return fail(*e);
  return PosixIo::truncate(fd, size);
}

Result<void> FaultyIo::makeDirectory(const std::string& path, mode_t mode) {
  if (auto e = check(IoOp::MakeDirectory, path)) return fail(*e);
  return PosixIo::makeDirectory(path, mode);
}

Result<void> FaultyIo::chmod(const std::string& path, mode_t mode) {
  if (auto e = check(IoOp::Chmod, path)) return fail(*e);
  return PosixIo::chmod(path, mode);
}

Result<void> FaultyIo::syncDirectory(const std::string& path) {
  if (auto e = check(IoOp::SyncDirectory, path)) return fail(*e);
  return PosixIo::syncDirectory(path);
}

Result<std::string> FaultyIo::resolvePath(const std::string& path) {
  if (auto e = check(IoOp::ResolvePath, path)) return fail(*e);
  return PosixIo::resolvePath(path);
}

Result<FileStatus> FaultyIo::fileStatus(int fd) {
  const std::string path = pathOf(fd);
  if (auto e = check(IoOp::FileStatus, path)) return fail(*e);
  auto status = PosixIo::fileStatus(fd);
  // The override only sees statuses that the real call returned successfully.
  if (status && statusOverride) statusOverride(path, *status);
  return status;
}

Result<PipedChild> FaultyIo::spawnPiped(std::span<const std::string> argv, std::span<const std::string> environment,
                                        const std::optional<std::string>& workingDirectory) {
  // An empty argv is checked against the empty path.
  const std::string program = argv.empty() ? std::string() : argv.front();
  if (auto e = check(IoOp::Spawn, program)) return fail(*e);
  auto child = PosixIo::spawnPiped(argv, environment, workingDirectory);
  if (child) {
    const std::lock_guard lock(mutex_);
    // Both pipe ends map to argv[0], so WaitReady, Read and Write faults on the child's pipes
    // match the program name.
    paths_[child->input] = paths_[child->output] = program;
  }
  return child;
}

Result<bool> FaultyIo::waitReady(int fd, short events, int timeoutMs) {
  if (auto e = check(IoOp::WaitReady, pathOf(fd))) return fail(*e);
  return PosixIo::waitReady(fd, events, timeoutMs);
}

Result<std::size_t> FaultyIo::read(int fd, std::span<char> buffer) {
  if (auto e = check(IoOp::Read, pathOf(fd))) return fail(*e);
  return PosixIo::read(fd, buffer);
}

Result<std::size_t> FaultyIo::write(int fd, std::string_view data) {
  if (auto e = check(IoOp::Write, pathOf(fd))) return fail(*e);
  return PosixIo::write(fd, data);
}

Result<void> FaultyIo::writeStdout(std::string_view data) {
  // writeStdout has no fault check; stdoutFault only applies to writeStdoutParts.
  if (!captureStreams) return PosixIo::writeStdout(data);
  capturedStdout.append(data);
  return {};
}

Result<void> FaultyIo::writeStderr(std::string_view data) {
  // The fault is checked before captureStreams, so it fails writes even when output goes to the
  // real stream.
  if (stderrFault) return fail(*stderrFault);
  if (!captureStreams) return PosixIo::writeStderr(data);
  capturedStderr.append(data);
  return {};
}

Result<void> FaultyIo::writeStdoutParts(std::span<const std::string_view> parts) {
  if (stdoutFault) return fail(*stdoutFault);
  if (!captureStreams) return PosixIo::writeStdoutParts(parts);
  for (std::string_view part : parts) capturedStdout.append(part);
  return {};
}

Result<std::size_t> FaultyIo::readStdin(std::span<char> buffer) {
  if (!scriptedStdin) return PosixIo::readStdin(buffer);
  // Reads return whatever is left, clipped to the buffer, and 0 once the script is used up. A
  // 10-byte script read with a 4-byte buffer gives 4, 4, 2, then 0.
  const std::size_t n = std::min(buffer.size(), scriptedStdin->size() - scriptedStdinOffset_);
  std::copy_n(scriptedStdin->data() + scriptedStdinOffset_, n, buffer.data());
  scriptedStdinOffset_ += n;
  return n;
}

Result<bool> FaultyIo::waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) {
  if (!scriptedStdin) return PosixIo::waitStdinReadable(timeoutMs, alsoWakeOn);
  return true;  // the script's bytes, or its end, are always there to read
}

Result<void> FaultyIo::detachStdin() {
  if (!scriptedStdin) return PosixIo::detachStdin();
  stdinDetached = true;
  return {};
}

std::int64_t FaultyIo::wallClockMs() { return fixedWallClockMs ? *fixedWallClockMs : PosixIo::wallClockMs(); }

void FaultyIo::randomBytes(std::span<std::uint8_t> out) {
  if (!fixedRandomByte) return PosixIo::randomBytes(out);
  // Every requested byte gets the same fixed value.
  std::fill(out.begin(), out.end(), *fixedRandomByte);
}

}  // namespace orvex::divida::testing
