/*
 * Parses decimal integers for the whole program. readMagnitude strips one sign, skips underscores
 * and accumulates digits into an unsigned 64-bit magnitude with a sticky overflow flag. The signed
 * and unsigned front ends then apply the sign and the caller's range. formatDecimal and
 * formatUnsigned go the other way through std::to_chars.
 */
#include "zuza/core/decimal.h"

#include <charconv>
#include <string>

namespace orvex::zuza {
namespace {

struct Magnitude {
  bool negative = false;
  bool overflow = false;  // more than 64 bits of magnitude
  uint64_t value = 0;
};

Result<Magnitude> readMagnitude(std::string_view text) {
  Magnitude m;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    m.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return fail(Error::InvalidCharacter);
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return fail(Error::InvalidCharacter);
    auto digit = static_cast<uint64_t>(c - '0');
    // Stops growing before value * 10 + digit would pass UINT64_MAX, but keeps scanning, so
    // "99999999999999999999x" is still InvalidCharacter rather than Overflow.
    if (m.value > (UINT64_MAX - digit) / 10) {
      m.overflow = true;
    } else {
      m.value = m.value * 10 + digit;
    }
  }
  return m;
}

}  // namespace

Result<int64_t> parseSignedDecimal(std::string_view text, int64_t min, int64_t max) {
  auto m = readMagnitude(text);
  if (!m) return fail(m.error());
  if (m->overflow) return fail(Error::Overflow);
  if (m->negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(INT64_MAX) + 1;
    if (m->value > kMinMagnitude) return fail(Error::Overflow);
    // Only a magnitude below 2^63 is negated as a signed value; exactly 2^63 maps straight to
    // INT64_MIN, because that magnitude cannot be held as a positive int64_t.
    int64_t v = m->value == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(m->value);
    if (v < min || v > max) return fail(Error::Overflow);
    return v;
  }
  if (m->value > static_cast<uint64_t>(INT64_MAX)) return fail(Error::Overflow);
  auto v = static_cast<int64_t>(m->value);
  if (v < min || v > max) return fail(Error::Overflow);
  return v;
}

Result<uint64_t> parseUnsignedDecimal(std::string_view text, uint64_t max) {
  auto m = readMagnitude(text);
  if (!m) return fail(m.error());
  if (m->overflow) return fail(Error::Overflow);
  if (m->negative && m->value != 0) return fail(Error::Overflow);
  if (m->value > max) return fail(Error::Overflow);
  return m->value;
}

std::string formatDecimal(int64_t value) {
  // 24 bytes covers the longest result, the 20 characters of "-9223372036854775808".
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string formatUnsigned(uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace orvex::zuza
