// Feeds arbitrary bytes through the kit's input path: the framer in
// reads of varying size (the first byte picks the size), then every line
// through the decoder, and every decoded object back through the encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/kit/envelope.h"
#include "plugins/kit/line_framing.h"

namespace {
constexpr std::size_t kFuzzLimit = 4096;  // small, so the over-limit path is reached
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::plugins;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineFramer framer(kFuzzLimit);
  const auto consume = [](std::string_view line) {
    auto request = decodeRequestLine(line, kFuzzLimit);
    if (request) {
      auto encoded = encodeMessageLine(*request);
      if (!encoded) __builtin_trap();  // a decoded request is always writable
    }
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    if (!framer.append(input.substr(at, chunk))) return 0;
    while (auto line = framer.nextLine()) consume(*line);
  }
  if (auto rest = framer.takeRemainder()) consume(*rest);
  return 0;
}
