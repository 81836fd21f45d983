// libFuzzer target for the line buffer: whatever the bytes and however the
// reads fall, the lines taken are the stream cut at its line feeds, the rest
// is what follows the last one, and no byte is searched twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_buffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the reads fall; the rest is the stream.
  std::uint32_t state = data[0] | 1U;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t at = stream.find('\n'); at != std::string_view::npos; at = stream.find('\n', start)) {
    expected.emplace_back(stream.substr(start, at - start));
    start = at + 1;
  }

  orvex::LineBuffer buffer;
  std::vector<std::string> taken;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1103515245U + 12345U;
    const std::size_t piece = 1 + (state >> 16) % 97;
    buffer.append(stream.substr(at, piece));
    at += piece;
    // Sometimes only asked, sometimes taken in full, as readers do.
    if ((state >> 8) % 3 == 0) continue;
    while (auto line = buffer.take()) taken.push_back(std::move(*line));
  }
  while (buffer.hasLine()) taken.push_back(buffer.takeLine());
  check(taken == expected);
  check(buffer.pending() == stream.substr(start));
  check(buffer.searchedBytes() <= stream.size());
  check(buffer.takeRest() == stream.substr(start));
  check(buffer.empty() && !buffer.hasLine());
  return 0;
}
