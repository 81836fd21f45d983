// The system calls every program makes that a signal can interrupt, each
// repeated here when it fails with EINTR so that no caller writes that loop
// itself. Unless a call says otherwise it returns exactly what the system
// call returned, with errno as the system call left it: a caller's error
// handling is the same as for the bare call, minus EINTR.
//
// Thread-safety: as thread-safe as the system calls they wrap; none keeps
// state of its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace orvex {

// Repeats `call` while it returns -1 with errno EINTR; for the calls that
// have no wrapper below (ioctl, tcsetattr, flock, getdents64...). Never use
// it for close: a close interrupted on Linux has released the descriptor,
// and a second close could close one another thread just received.
template <typename Call>
auto retryInterrupted(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// read(2), write(2), pread(2), pwrite(2), send(2), recv(2), sendto(2).
ssize_t readRetry(int fd, void* buffer, std::size_t size);
ssize_t writeRetry(int fd, const void* buffer, std::size_t size);
ssize_t preadRetry(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t pwriteRetry(int fd, const void* buffer, std::size_t size, off_t offset);
ssize_t sendRetry(int fd, const void* buffer, std::size_t size, int flags);
ssize_t recvRetry(int fd, void* buffer, std::size_t size, int flags);
ssize_t sendtoRetry(int fd, const void* buffer, std::size_t size, int flags, const sockaddr* to,
                    socklen_t toSize);

// Writes all of `data` to a blocking descriptor, repeating partial writes.
// The failure is the errno of the failed write; a write of zero bytes is
// EPIPE.
std::expected<void, int> writeAllBytes(int fd, std::string_view data);

// open(2), always with O_CLOEXEC added: a descriptor meant for a child is
// handed to it explicitly, never leaked by default.
int openRetry(const char* path, int flags, mode_t mode = 0);

// accept4(2) without the peer's address; the new descriptor's flags are
// `flags` (SOCK_CLOEXEC, SOCK_NONBLOCK).
int acceptRetry(int listener, int flags);

// connect(2). On a Unix socket an interrupted connect has not started, so
// repeating it is the same as the first attempt.
int connectRetry(int fd, const sockaddr* address, socklen_t size);

// dup2(2), also repeated on EBUSY (a descriptor another thread is opening
// at `target`). Async-signal-safe: children call it between fork and exec.
int dup2Retry(int fd, int target);

// poll(2). Each interruption starts the wait over with the full
// `timeoutMs` (negative: no limit), for callers whose limit is a slice and
// not a deadline.
int pollRetry(pollfd* fds, nfds_t count, int timeoutMs);

// poll(2) until `deadlineMs` on the monotonic clock (monotonicMs); an
// interruption waits again for what remains. Once the deadline has passed it
// still polls once without waiting, so a descriptor already ready is
// reported; zero when none is, as a poll that timed out.
int pollUntil(pollfd* fds, nfds_t count, std::int64_t deadlineMs);

// waitpid(2) and waitid(2).
pid_t waitpidRetry(pid_t pid, int* status, int options);
int waitidRetry(idtype_t type, id_t id, siginfo_t* info, int options);

// Sleeps the whole of `ms`, resuming after each interruption with the time
// left; the failure is nanosleep's errno (EINVAL for a negative time).
std::expected<void, int> sleepMs(std::int64_t ms);

// Fills `size` bytes at `buffer` from the kernel's random source (getrandom(2), blocking
// until it is seeded); the failure is getrandom's errno, ENOSYS on a kernel
// without it.
std::expected<void, int> fillRandom(void* buffer, std::size_t size);

}  // namespace orvex
