/*
 * Provides system call wrappers run through retryInterrupted, plus helpers with their own loops.
 * Those helpers finish partial writes and random fills, poll until a monotonic deadline, and
 * resume interrupted sleeps. Failures come back as -1 with errno set or as an unexpected errno.
 */
#include "common/posix/retrying_calls.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "common/posix/clock.h"

namespace orvex {

ssize_t readRetry(int fd, void* buffer, std::size_t size) {
  return retryInterrupted([&] { return ::read(fd, buffer, size); });
}

ssize_t writeRetry(int fd, const void* buffer, std::size_t size) {
  return retryInterrupted([&] { return ::write(fd, buffer, size); });
}

ssize_t preadRetry(int fd, void* buffer, std::size_t size, off_t offset) {
  return retryInterrupted([&] { return ::pread(fd, buffer, size, offset); });
}

ssize_t pwriteRetry(int fd, const void* buffer, std::size_t size, off_t offset) {
  return retryInterrupted([&] { return ::pwrite(fd, buffer, size, offset); });
}

ssize_t sendRetry(int fd, const void* buffer, std::size_t size, int flags) {
  return retryInterrupted([&] { return ::send(fd, buffer, size, flags); });
}

ssize_t recvRetry(int fd, void* buffer, std::size_t size, int flags) {
  return retryInterrupted([&] { return ::recv(fd, buffer, size, flags); });
}

ssize_t sendtoRetry(int fd, const void* buffer, std::size_t size, int flags, const sockaddr* to,
                    socklen_t toSize) {
  return retryInterrupted([&] { return ::sendto(fd, buffer, size, flags, to, toSize); });
}

// Loops over short writes, so for 10 bytes a write of 4 leaves 6 for the next pass. A zero-byte
// write becomes EPIPE so the loop cannot spin.
std::expected<void, int> writeAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = writeRetry(fd, data.data(), data.size());
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EPIPE);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int openRetry(const char* path, int flags, mode_t mode) {
  // O_CLOEXEC is always added, so these descriptors do not pass into spawned children.
  return retryInterrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int acceptRetry(int listener, int flags) {
  return retryInterrupted([&] { return ::accept4(listener, nullptr, nullptr, flags); });
}

int connectRetry(int fd, const sockaddr* address, socklen_t size) {
  return retryInterrupted([&] { return ::connect(fd, address, size); });
}

int dup2Retry(int fd, int target) {
  for (;;) {
    const int result = ::dup2(fd, target);
    // EBUSY is retried as well as EINTR, and any other error returns -1.
    if (result >= 0 || (errno != EINTR && errno != EBUSY)) return result;
  }
}

int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
  return retryInterrupted([&] { return ::poll(fds, count, timeoutMs); });
}

int pollUntil(pollfd* fds, nfds_t count, std::int64_t deadlineMs) {
  for (;;) {
    // The remaining time is recomputed on each pass, so interruptions never extend the deadline.
    // For a deadline of 1500 interrupted at 1200, the next wait is 300 ms. A past deadline polls
    // without waiting.
    const std::int64_t left = std::max<std::int64_t>(0, deadlineMs - monotonicMs());
    const int ready = ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

pid_t waitpidRetry(pid_t pid, int* status, int options) {
  return retryInterrupted([&] { return ::waitpid(pid, status, options); });
}

int waitidRetry(idtype_t type, id_t id, siginfo_t* info, int options) {
  return retryInterrupted([&] { return ::waitid(type, id, info, options); });
}

std::expected<void, int> sleepMs(std::int64_t ms) {
  if (ms < 0) return std::unexpected(EINVAL);
  // For example, 2500 ms becomes {2, 500000000}. nanosleep stores the unslept rest in `left`, so a
  // resumed sleep covers only that.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  while (::nanosleep(&left, &left) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> fillRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked, so the loop continues from `got` until `size`
    // is filled.
    const ssize_t n = retryInterrupted([&] { return ::getrandom(bytes + got, size - got, 0); });
    if (n < 0) return std::unexpected(errno);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orvex
