#include "plugins/kit/unicode_text.h"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace orvex::plugins {

namespace {

// Category Z (Zs, Zl, Zp) with tab, U+000A to U+000D and U+0085.
constexpr std::array<char32_t, 25> kWhitespaceAndNewlines = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool isTrimmed(char32_t c) {
  for (char32_t w : kWhitespaceAndNewlines) {
    if (w == c) return true;
  }
  return false;
}

// Decodes the scalar starting at `i` of valid UTF-8; sets its length.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return c;
}

// Start of the scalar that ends right before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isTrimmed(decodeAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previousStart(text, end);
    std::size_t length = 0;
    if (!isTrimmed(decodeAt(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  const icu::UnicodeString na = nfc->normalize(ua, status);
  const icu::UnicodeString nb = nfc->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

namespace {

// Calls `keepGoing(end)` with the byte offset after each user-perceived
// character, in order, while it answers true; returns the last offset it
// accepted.
template <typename F>
std::size_t lastGraphemeBoundary(std::string_view text, F keepGoing) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, utext_close);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> itGuard(it, ubrk_close);
  if (U_FAILURE(status)) return 0;
  ubrk_setUText(it, ut, &status);
  if (U_FAILURE(status)) return 0;
  // Over UTF-8 text the break positions are byte offsets.
  std::size_t accepted = 0;
  for (int32_t next = ubrk_next(it); next != UBRK_DONE; next = ubrk_next(it)) {
    if (!keepGoing(static_cast<std::size_t>(next))) break;
    accepted = static_cast<std::size_t>(next);
  }
  return accepted;
}

}  // namespace

std::string_view graphemePrefixWithin(std::string_view text, std::size_t maximumBytes) {
  if (text.size() <= maximumBytes) return text;
  return text.substr(0, lastGraphemeBoundary(text, [&](std::size_t end) { return end <= maximumBytes; }));
}

std::string_view graphemePrefixCount(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text;  // never more characters than bytes
  std::size_t seen = 0;
  return text.substr(0, lastGraphemeBoundary(text, [&](std::size_t) { return ++seen <= count; }));
}

std::string nfcNormalized(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString normal = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
      status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace orvex::plugins
