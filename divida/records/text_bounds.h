// The byte-level checks the cross-subsystem validators and event validation
// make of a record's texts: a length range and the absence of control bytes.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::divida {

// min..max bytes, both ends included.
inline bool inLength(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Whether any byte is below 0x20 or is 0x7F.
inline bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Absent, or 1..max bytes.
inline bool optionalInLength(const std::optional<std::string>& text, std::size_t max) {
  return !text || inLength(*text, 1, max);
}

}  // namespace orvex::divida
