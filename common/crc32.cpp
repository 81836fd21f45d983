#include "common/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace orvex {

std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) {
  uLong crc = previous;
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  // zlib takes a uInt length; feed documents larger than that in pieces.
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace orvex
