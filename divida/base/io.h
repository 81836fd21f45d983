// Io: every file, clock, randomness, sleep, lock and standard-stream
// operation of the daemon goes through one Io object created at start-up and
// passed down, so tests can inject failures and control time.
//
// Every descriptor Io opens is close-on-exec. Calls that can be interrupted
// retry on EINTR inside the implementation, never at the call sites.
// PosixIo is safe to use from several threads; fakes need not be.
//
// The long-lived agent processes are spawned, watched, fed and ended through
// Io too (not through a runner object of their own): a ProcessClient already
// holds the Io it was spawned with, and the executable checks of the pool
// already read the file through it, so one seam lets a test fail a spawn, a
// poll or a file status without any new object threaded through the pool.
// Short-lived children run to completion go through ChildRunner instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"
#include "divida/base/error.h"

namespace orvex::divida {

enum class FileKind { Missing, Directory, Other };

// What fstat(2) tells of an open file, as far as the daemon looks.
struct FileStatus {
  std::uint64_t inode = 0;
  std::uint64_t linkCount = 0;
  std::uint64_t size = 0;
  mode_t permissions = 0;  // the mode's permission bits (07777)
  bool regular = false;
  timespec modified{};
  timespec changed{};
};

// A child whose standard input and output are pipes to the daemon: `input`
// is the write end of its standard input, `output` the read end of its
// standard output; both are non-blocking and close-on-exec, and belong to
// the caller (closed with Io::close). Its standard error is /dev/null.
struct PipedChild {
  pid_t pid = 0;
  int input = -1;
  int output = -1;
};

class Io {
 public:
  virtual ~Io() = default;

  // Files. `flags` are open(2) flags; O_CLOEXEC is always added. The
  // descriptor belongs to the returned handle, which closes it.
  virtual Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) = 0;
  // Closes a descriptor Io handed out bare (a piped child's ends).
  virtual void close(int fd) = 0;
  // One positional write or read; may transfer fewer bytes than asked.
  virtual Result<std::size_t> pwrite(int fd, std::string_view data, std::uint64_t offset) = 0;
  virtual Result<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) = 0;
  virtual Result<std::uint64_t> fileSize(int fd) = 0;
  virtual Result<void> fsync(int fd) = 0;
  // fdatasync(2): the data and what is needed to read it back (the size
  // and the blocks of an append), without the times.
  virtual Result<void> fdatasync(int fd) = 0;
  virtual Result<void> fchmod(int fd, mode_t mode) = 0;
  // flock(LOCK_EX | LOCK_NB); WouldBlock when another process holds it.
  virtual Result<void> lockExclusive(int fd) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // renameat2(RENAME_EXCHANGE): the two names swap their files at once.
  virtual Result<void> exchange(const std::string& a, const std::string& b) = 0;
  // ftruncate(2).
  virtual Result<void> truncate(int fd, std::uint64_t size) = 0;
  virtual Result<void> makeDirectory(const std::string& path, mode_t mode) = 0;
  virtual Result<void> chmod(const std::string& path, mode_t mode) = 0;
  // Follows symbolic links, as making a directory path does.
  virtual Result<FileKind> fileKind(const std::string& path) = 0;
  virtual Result<void> syncDirectory(const std::string& path) = 0;
  virtual Result<std::string> currentDirectory() = 0;
  // realpath(3): absolute, every symbolic link and dot component resolved.
  virtual Result<std::string> resolvePath(const std::string& path) = 0;
  virtual Result<FileStatus> fileStatus(int fd) = 0;

  // Child processes with pipes. spawnPiped starts argv[0] (a path, never
  // searched for) with exactly `environment` ("NAME=value") in
  // `workingDirectory` when given; only the three standard streams reach
  // it, and its signal dispositions and mask are the defaults. The error
  // is that of the pipe or of posix_spawn.
  virtual Result<PipedChild> spawnPiped(std::span<const std::string> argv, std::span<const std::string> environment,
                                        const std::optional<std::string>& workingDirectory) = 0;
  // Waits at most `timeoutMs` for `events` (poll(2) events) on `fd`. True
  // when poll reported the descriptor (an error or hang-up counts: the next
  // read or write reports it); false when the time ran out or a signal
  // ended the wait early, so a caller that loops on a deadline needs no
  // EINTR handling of its own.
  virtual Result<bool> waitReady(int fd, short events, int timeoutMs) = 0;
  // One read or write on a (non-blocking) descriptor, retried on EINTR;
  // a descriptor not ready is WouldBlock.
  virtual Result<std::size_t> read(int fd, std::span<char> buffer) = 0;
  virtual Result<std::size_t> write(int fd, std::string_view data) = 0;
  // SIGKILL to `pid`, then waits until it is reaped.
  virtual void killAndReap(pid_t pid) = 0;

  // Standard streams; writes are whole (looping over short writes).
  virtual Result<void> writeStdout(std::string_view data) = 0;
  virtual Result<void> writeStderr(std::string_view data) = 0;
  // One read of standard input; 0 bytes is end of input.
  virtual Result<std::size_t> readStdin(std::span<char> buffer) = 0;
  // Waits at most `timeoutMs` for standard input to be readable (bytes, end
  // of input or an error a read will report). False when the time ran out;
  // a signal also ends the wait early with false, so a caller that loops on
  // a deadline needs no EINTR handling of its own. Any descriptor of
  // `alsoWakeOn` becoming readable also ends the wait (with false unless
  // standard input is readable too).
  virtual Result<bool> waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) = 0;
  // Writes every part, in order, with gathered writes (writev), looping
  // over short writes.
  virtual Result<void> writeStdoutParts(std::span<const std::string_view> parts) = 0;
  // Puts /dev/null on descriptor 0, so that every later read of standard
  // input sees its end. Descriptor 0 is never left closed: a file opened
  // afterwards must not land on it.
  virtual Result<void> detachStdin() = 0;

  // Clocks, randomness, sleep.
  virtual std::int64_t wallClockMs() = 0;    // ns since the epoch / 1,000,000
  virtual std::uint64_t monotonicNs() = 0;
  virtual void randomBytes(std::span<std::uint8_t> out) = 0;  // getrandom
  virtual void sleepMs(std::uint64_t ms) = 0;
};

// The descriptors a child started by spawnChild finds on its standard
// input, output and error; -1 puts /dev/null there instead. Each must lie
// above the standard streams (openChildPipe's ends do), so that setting up
// one stream never overwrites the source of another.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int error = -1;
};

// The one way the daemon starts a child, for Io::spawnPiped and the short
// runs of ChildRunner alike: posix_spawn of argv[0] (a path, never searched
// for) with exactly `environment` ("NAME=value"), in `workingDirectory`
// when given, with `streams` on its 0, 1 and 2 and no other descriptor of
// the daemon, every signal disposition at its default and an empty signal
// mask; with `ownProcessGroup` it leads a process group of its own. The
// error is that of setting up the spawn or of posix_spawn. An empty argv is
// InvalidRuntimeValue.
Result<pid_t> spawnChild(std::span<const std::string> argv, std::span<const std::string> environment,
                         const std::optional<std::string>& workingDirectory, ChildStreams streams,
                         bool ownProcessGroup);

// A pipe for a child's standard stream: both ends close-on-exec and above
// the standard streams; the end named by `nonBlocking` (the daemon's) is
// non-blocking, the child's end blocks.
enum class PipeEnd : std::uint8_t { Read, Write };
struct ChildPipe {
  UniqueFd read;
  UniqueFd write;
};
Result<ChildPipe> openChildPipe(PipeEnd nonBlocking);

// Writes all of `data` at `offset` with repeated positional writes.
Result<void> writeAllAt(Io& io, int fd, std::string_view data, std::uint64_t offset);
// Fills `buffer` from `offset`; a read of 0 bytes before it is full is EndOfStream.
Result<void> readExactAt(Io& io, int fd, std::span<char> buffer, std::uint64_t offset);

// The real thing: Linux system calls.
class PosixIo : public Io {
 public:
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
  Result<FileKind> fileKind(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<std::string> currentDirectory() override;
  Result<std::string> resolvePath(const std::string& path) override;
  Result<FileStatus> fileStatus(int fd) override;
  Result<PipedChild> spawnPiped(std::span<const std::string> argv, std::span<const std::string> environment,
                                const std::optional<std::string>& workingDirectory) override;
  Result<bool> waitReady(int fd, short events, int timeoutMs) override;
  Result<std::size_t> read(int fd, std::span<char> buffer) override;
  Result<std::size_t> write(int fd, std::string_view data) override;
  void killAndReap(pid_t pid) override;
  Result<void> writeStdout(std::string_view data) override;
  Result<void> writeStderr(std::string_view data) override;
  Result<std::size_t> readStdin(std::span<char> buffer) override;
  Result<bool> waitStdinReadable(std::uint64_t timeoutMs, std::span<const int> alsoWakeOn) override;
  Result<void> writeStdoutParts(std::span<const std::string_view> parts) override;
  Result<void> detachStdin() override;
  std::int64_t wallClockMs() override;
  std::uint64_t monotonicNs() override;
  void randomBytes(std::span<std::uint8_t> out) override;
  void sleepMs(std::uint64_t ms) override;
};

}  // namespace orvex::divida
