#include "common/posix/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvex {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t readRetry(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t writeRetry(int fd, const void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::expected<void, int> writeAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = writeRetry(fd, data.data(), data.size());
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EPIPE);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvex
