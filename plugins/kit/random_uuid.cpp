#include "plugins/kit/random_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common/uuid.h"

namespace orvex::plugins {

std::string randomUuidV4() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is gone; nothing sensible remains
    }
    filled += static_cast<std::size_t>(got);
  }
  return uuidV4FromBytes(bytes);
}

}  // namespace orvex::plugins
