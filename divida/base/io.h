// Io: every file, clock, randomness, sleep, lock and standard-stream
// operation of the daemon goes through one Io object created at start-up and
// passed down, so tests can inject failures and control time.
//
// Every descriptor Io opens is close-on-exec. Calls that can be interrupted
// retry on EINTR inside the implementation, never at the call sites.
// PosixIo is safe to use from several threads; fakes need not be.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "divida/base/error.h"

namespace orvex::divida {

enum class FileKind { Missing, Directory, Other };

class Io {
 public:
  virtual ~Io() = default;

  // Files. `flags` are open(2) flags; O_CLOEXEC is always added.
  virtual Result<int> open(const std::string& path, int flags, mode_t mode) = 0;
  virtual void close(int fd) = 0;
  // One positional write or read; may transfer fewer bytes than asked.
  virtual Result<std::size_t> pwrite(int fd, std::string_view data, std::uint64_t offset) = 0;
  virtual Result<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) = 0;
  virtual Result<std::uint64_t> fileSize(int fd) = 0;
  virtual Result<void> fsync(int fd) = 0;
  virtual Result<void> fchmod(int fd, mode_t mode) = 0;
  // flock(LOCK_EX | LOCK_NB); WouldBlock when another process holds it.
  virtual Result<void> lockExclusive(int fd) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> makeDirectory(const std::string& path, mode_t mode) = 0;
  virtual Result<void> chmod(const std::string& path, mode_t mode) = 0;
  // Follows symbolic links, as making a directory path does.
  virtual Result<FileKind> fileKind(const std::string& path) = 0;
  virtual Result<void> syncDirectory(const std::string& path) = 0;
  virtual Result<std::string> currentDirectory() = 0;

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

// Writes all of `data` at `offset` with repeated positional writes.
Result<void> writeAllAt(Io& io, int fd, std::string_view data, std::uint64_t offset);
// Fills `buffer` from `offset`; a read of 0 bytes before it is full is EndOfStream.
Result<void> readExactAt(Io& io, int fd, std::span<char> buffer, std::uint64_t offset);

// The real thing: Linux system calls.
class PosixIo : public Io {
 public:
  Result<int> open(const std::string& path, int flags, mode_t mode) override;
  void close(int fd) override;
  Result<std::size_t> pwrite(int fd, std::string_view data, std::uint64_t offset) override;
  Result<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) override;
  Result<std::uint64_t> fileSize(int fd) override;
  Result<void> fsync(int fd) override;
  Result<void> fchmod(int fd, mode_t mode) override;
  Result<void> lockExclusive(int fd) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> makeDirectory(const std::string& path, mode_t mode) override;
  Result<void> chmod(const std::string& path, mode_t mode) override;
  Result<FileKind> fileKind(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<std::string> currentDirectory() override;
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
