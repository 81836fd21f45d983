/*
 * Loops writeRetry until every byte of the view is written, trimming the written prefix after each
 * pass.
 */
#include "zuza/core/fd.h"

#include <cerrno>

namespace orvex::zuza {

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
