#include "divida/api/serve_stdio.h"

#include <array>

namespace orvex::divida {

namespace {
constexpr std::size_t kReadChunkBytes = 64 * 1024;
}

Result<void> serveStdio(Io& io, RuntimeConfiguration& /*config*/) {
  // No method is served yet: input is read and dropped until it ends, so the
  // daemon keeps its store locked for exactly as long as its client is there.
  std::array<char, kReadChunkBytes> buffer{};
  for (;;) {
    auto n = io.readStdin(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace orvex::divida
