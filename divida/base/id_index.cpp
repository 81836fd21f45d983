#include "divida/base/id_index.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace orvex::divida {
namespace {

// wyhash, final version 4, written out here rather than taken from a
// library: the index's slot layout depends on this exact function (home slot
// = hash masked by the slot count), and no Debian package ships it. Later
// wyhash releases changed the default secret and give other values, so this
// must not be swapped for "a wyhash".

__extension__ typedef unsigned __int128 Uint128;

// Default secret of final version 4.
constexpr std::uint64_t kSecret[4] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL,
                                      0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL};

// 64x64 -> 128 multiply; a gets the low half, b the high half.
inline void mum(std::uint64_t& a, std::uint64_t& b) {
  const Uint128 r = static_cast<Uint128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  mum(a, b);
  return a ^ b;
}

// Little-endian reads, whatever the host order.
inline std::uint64_t read8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint64_t read4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// One to three bytes: first, middle and last.
inline std::uint64_t read3(const unsigned char* p, std::size_t k) {
  return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

}  // namespace

std::uint64_t wyhash(std::string_view bytes, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      const std::size_t mid = (len >> 3) << 2;
      a = (read4(p) << 32) | read4(p + mid);
      b = (read4(p + len - 4) << 32) | read4(p + len - 4 - mid);
    } else if (len > 0) {
      a = read3(p, len);
    }
  } else {
    std::size_t i = len;
    if (i > 48) {
      std::uint64_t see1 = seed;
      std::uint64_t see2 = seed;
      do {
        seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
        see1 = mix(read8(p + 16) ^ kSecret[2], read8(p + 24) ^ see1);
        see2 = mix(read8(p + 32) ^ kSecret[3], read8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(read8(p) ^ kSecret[1], read8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // The last 16 bytes of the input, which may reach back into bytes
    // already consumed.
    a = read8(p + i - 16);
    b = read8(p + i - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

IdIndex::IdIndex(std::size_t slotCount, std::size_t maxEntries)
    : slots_(slotCount), maxEntries_(maxEntries) {
  // The home slot is the hash masked by slotCount - 1; any other count would
  // leave slots unreachable. The counts are constants, so this is a
  // programming error, not an input.
  if (slotCount != 0 && !std::has_single_bit(slotCount)) std::abort();
}

void IdIndex::clear() {
  for (Slot& slot : slots_) slot = Slot{};
  entries_ = 0;
}

}  // namespace orvex::divida
