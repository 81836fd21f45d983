/*
 * Implements UniqueFd's closing paths and openPipe, which hands each pipe2 end to its own
 * UniqueFd.
 */
#include "common/posix/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

void UniqueFd::reset(int fd) {
  // Close's result is dropped here; a caller that needs it calls close() first.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, int> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0 || ::close(fd) == 0) return {};
  return std::unexpected(errno);
}

std::expected<PipeEnds, int> openPipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return std::unexpected(errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace orvex
