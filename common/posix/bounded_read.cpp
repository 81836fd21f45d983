#include "common/posix/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"

namespace orvex {

std::optional<std::string> readBoundedFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // on the descriptor then refuses it before anything is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The buffer starts at the size the descriptor reports, not at the
  // bound: most files read this way are small, and zero-filling the whole
  // bound for each one cost more than the reading. A file that grew since
  // fstat is still read up to one byte past the bound.
  const std::size_t reported = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out(std::min(reported, limit) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) break;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const ssize_t n = readRetry(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

}  // namespace orvex
