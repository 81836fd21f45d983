// Small screens over texts that several programs apply before a text names
// a file, becomes an argument or goes into a record.
#pragma once

#include <string_view>

namespace orvex {

inline bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Every byte one of 0-9 and a-f (an empty text passes).
inline bool isLowercaseHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A SHA-256 digest as the daemon writes it: 64 lowercase hex digits.
inline bool isDigestHex(std::string_view text) { return text.size() == 64 && isLowercaseHex(text); }

}  // namespace orvex
