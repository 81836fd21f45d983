// Integer text as stored records may write it: an optional single '+' or
// '-', then digits of the base; an underscore may stand between two digits.
// Leading zeros are fine; a minus followed only by zeros is 0 even for an
// unsigned width. Thread-safe, allocation-free.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "divida/base/error.h"

namespace orvex::divida {

// 128-bit integers, spelled so that -Wpedantic accepts them.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// InvalidCharacter for an empty text, a lone sign, a misplaced underscore or
// a foreign character; Overflow for a value outside T.
template <std::integral T>
Result<T> parseIntegerText(std::string_view text, unsigned base = 10) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return fail(Error::InvalidCharacter);
  // Accumulate the magnitude in 128 bits; any magnitude above 2^64 is
  // outside every width, so saturating there is enough.
  UInt128 magnitude = 0;
  constexpr UInt128 kCap = static_cast<UInt128>(1) << 65;
  bool previousUnderscore = false;
  for (char c : text) {
    if (c == '_') {
      if (previousUnderscore) return fail(Error::InvalidCharacter);
      previousUnderscore = true;
      continue;
    }
    previousUnderscore = false;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return fail(Error::InvalidCharacter);
    }
    if (digit >= base) return fail(Error::InvalidCharacter);
    if (magnitude < kCap) magnitude = magnitude * base + digit;
  }
  if (magnitude == 0) return T{0};
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return fail(Error::Overflow);
    } else {
      const auto limit = static_cast<UInt128>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return fail(Error::Overflow);
      return static_cast<T>(-static_cast<Int128>(magnitude));
    }
  }
  if (magnitude > static_cast<UInt128>(std::numeric_limits<T>::max())) return fail(Error::Overflow);
  return static_cast<T>(magnitude);
}

}  // namespace orvex::divida
