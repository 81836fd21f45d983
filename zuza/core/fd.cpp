#include "zuza/core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvex::zuza {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t readRetry(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t writeRetry(int fd, const void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = writeRetry(fd, data.data(), data.size());
    if (n < 0) return fail(writeErrorFromErrno(errno));
    if (n == 0) return fail(Error::BrokenPipe);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace orvex::zuza
