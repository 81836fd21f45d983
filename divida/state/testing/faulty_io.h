// FaultyIo: the real PosixIo with hooks that tests use to fail chosen
// operations on chosen files, to fix the clock and the random source, and to
// capture standard error. The file operations may come from several threads
// at once (a commit writes the journal and the snapshot side by side): the
// hooks are called one at a time; the rest is not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "divida/base/io.h"

namespace orvex::divida::testing {

enum class IoOp {
  Open,
  Pwrite,
  Pread,
  FileSize,
  Fsync,  // fsync and fdatasync
  Fchmod,
  Lock,
  Rename,  // rename and exchange; the path is the first name
  Truncate,
  MakeDirectory,
  Chmod,
  SyncDirectory,
  ResolvePath,
  FileStatus,
  Spawn,      // the path is argv[0]
  WaitReady,  // on a spawned child's pipe, the path is its argv[0]
  Read,
  Write,
};

class FaultyIo : public PosixIo {
 public:
  // Called before each operation with the path it concerns (for descriptor
  // operations, the path the descriptor was opened with, or the program a
  // spawned child's pipe leads to). A returned error
  // fails the operation without performing it.
  std::function<std::optional<Error>(IoOp, const std::string& path)> fault;
  // When set and it answers, fileSize reports that size for the path.
  std::function<std::optional<std::uint64_t>(const std::string& path)> sizeOverride;
  // When set, called with each status fileStatus reports, which it may change.
  std::function<void(const std::string& path, FileStatus& status)> statusOverride;
  // When set, pwrite writes at most this many bytes per call.
  std::optional<std::size_t> shortWrites;
  std::string capturedStderr;
  std::optional<Error> stderrFault;  // fails every write to standard error
  std::string capturedStdout;
  bool captureStreams = true;
  // Fails every gathered write to standard output (writeStdoutParts).
  std::optional<Error> stdoutFault;
  // When set, standard input is this text, read in pieces of at most the
  // caller's buffer and then at its end, in place of descriptor 0;
  // detachStdin then only records that it was called.
  std::optional<std::string> scriptedStdin;
  // Whether every scripted byte has been read (only its end is left).
  bool scriptedStdinAtEnd() const { return scriptedStdin && scriptedStdinOffset_ == scriptedStdin->size(); }
  bool stdinDetached = false;
  std::optional<std::int64_t> fixedWallClockMs;
  // When set, the random source returns these bytes repeated.
  std::optional<std::uint8_t> fixedRandomByte;

  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override;
  void close(int fd) override;
  Result<std::size_t> pwrite(int fd, std::string_view data, std::uint64_t offset) override;
  Result<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) override;
  Result<std::uint64_t> fileSize(int fd) override;
  Result<void> fsync(int fd) override;
  Result<void> fdatasync(int fd) override;
  Result<void> fchmod(int fd, mode_t mode) override;
  Result<void> lockExclusive(int fd) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> exchange(const std::string& a, const std::string& b) override;
  Result<void> truncate(int fd, std::uint64_t size) override;
  Result<void> makeDirectory(const std::string& path, mode_t mode) override;
  Result<void> chmod(const std::string& path, mode_t mode) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<std::string> resolvePath(const std::string& path) override;
  Result<FileStatus> fileStatus(int fd) override;
  Result<PipedChild> spawnPiped(std::span<const std::string> argv, std::span<const std::string> environment,
                                const std::optional<std::string>& workingDirectory) override;
  Result<bool> waitReady(int fd, short events, int timeoutMs) override;
  Result<std::size_t> read(int fd, std::span<char> buffer) override;
  Result<std::size_t> write(int fd, std::string_view data) override;
  Result<void> writeStdout(std::string_view data) override;
  Result<void> writeStderr(std::string_view data) override;
  Result<void> writeStdoutParts(std::span<const std::string_view> parts) override;
  Result<std::size_t> readStdin(std::span<char> buffer) override;
  Result<bool> waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) override;
  Result<void> detachStdin() override;
  std::int64_t wallClockMs() override;
  void randomBytes(std::span<std::uint8_t> out) override;

  // Fails `op` on any path ending in `suffix` with `error`, from the
  // `skip`+1-th matching call on.
  void failOn(IoOp op, std::string suffix, Error error, int skip = 0);

 private:
  std::optional<Error> check(IoOp op, const std::string& path);
  std::string pathOf(int fd) const;
  mutable std::mutex mutex_;  // over `fault` calls and paths_
  std::map<int, std::string> paths_;
  std::size_t scriptedStdinOffset_ = 0;
};

}  // namespace orvex::divida::testing
