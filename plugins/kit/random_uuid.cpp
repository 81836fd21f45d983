#include "plugins/kit/random_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common/posix/retrying_calls.h"
#include "common/uuid.h"

namespace orvex::plugins {

std::string randomUuidV4() {
  UuidBytes bytes{};
  // Without the kernel's random source nothing sensible remains.
  if (!fillRandom(bytes.data(), bytes.size())) std::abort();
  return uuidV4FromBytes(bytes);
}

}  // namespace orvex::plugins
