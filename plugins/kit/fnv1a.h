// FNV-1a over the bytes of a text: a stable, cheap 64-bit name for a path or
// a component, for ids that must be the same on every run and every machine.
// Not a defence against chosen collisions. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hex_digits.h"

namespace orvex::plugins {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a64(std::uint64_t basis, std::string_view bytes) {
  std::uint64_t hash = basis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

// The hash as 16 lowercase hexadecimal digits, leading zeros kept.
inline std::string fnv1a64Hex(std::string_view bytes) {
  std::uint64_t hash = fnv1a64(kFnv1a64OffsetBasis, bytes);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kLowerHexDigits[hash & 0xf];
  return out;
}

}  // namespace orvex::plugins
