/*
 * Rewrites a byte string as valid UTF-8 by walking it one sequence at a time. ASCII bytes pass
 * through. For any other byte, ruleFor gives the sequence length and the range the second byte
 * must fall in, and every later byte must be a continuation byte. A complete sequence is copied as
 * it is; otherwise the well-formed prefix, or a lone byte that cannot start a sequence, becomes
 * one replacement.
 */
#include "mcp/server/utf8_repair.h"

#include "common/utf8.h"

namespace orvex::mcp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadRule {
  std::size_t length;       // 0: the byte never starts a sequence
  unsigned char secondLow;  // the range the second byte must fall in
  unsigned char secondHigh;
};

LeadRule ruleFor(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view bytes) {
  // Input that is already valid comes back as an unchanged copy, and the walk is skipped.
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const LeadRule rule = ruleFor(b);
    // How many bytes from i form a well-formed prefix of a sequence.
    std::size_t good = rule.length == 0 ? 0 : 1;
    if (good == 1 && i + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= rule.secondLow && second <= rule.secondHigh) {
        good = 2;
        while (good < rule.length && i + good < bytes.size() &&
               (static_cast<unsigned char>(bytes[i + good]) & 0xC0) == 0x80) {
          ++good;
        }
      }
    }
    if (rule.length != 0 && good == rule.length) {
      out.append(bytes.substr(i, good));
      i += good;
    } else {
      out.append(kReplacement);
      // Example: E1 80 41 reaches good 2, short of length 3, so those two bytes become one
      // replacement and A follows. A stray 80 has length 0 and takes a single byte.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace orvex::mcp
