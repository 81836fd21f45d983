/*
 * Percent-decodes one string into a caller-supplied buffer, enforcing a byte limit on the decoded
 * output.
 */
#include "zuza/browser/percent_decoding.h"

namespace orvex::zuza::browser {
namespace {

// Returns -1 for anything that is not a hex digit, so the caller can reject both digits with one
// check.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DecodeResult percentDecode(std::string_view encoded, PlusMeans plus, std::size_t capacity,
                           std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Needs the "%" plus two more bytes; "%4" at the end gives size minus i equal to 2, which is
      // BadEscape.
      if (encoded.size() - i < 3) return DecodeResult::BadEscape;
      int hi = hexValue(encoded[i + 1]);
      int lo = hexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return DecodeResult::BadEscape;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus == PlusMeans::Space) {
      c = ' ';
    }
    // Checked before each push, so exactly `capacity` bytes fit. With capacity 8, the ninth byte
    // gives TooLong.
    if (out.size() >= capacity) return DecodeResult::TooLong;
    out.push_back(c);
  }
  return DecodeResult::Ok;
}

}  // namespace orvex::zuza::browser
