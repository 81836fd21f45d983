#include "agent-hook/unicode_text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace orvex::hook {
namespace {

constexpr char32_t kNextLine = 0x85;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

bool isPlainAscii(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // CR LF is one character, so a CR leaves the fast path.
    if (b >= 0x80 || b == '\r') return false;
  }
  return true;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// One character break iterator per thread: opening one loads rule data.
UBreakIterator* characterBreaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(U_SUCCESS(status) ? it : nullptr);
  }();
  return iterator.get();
}

// Byte offset after `count` characters, or the text's size when it has
// fewer; `counted` receives how many were passed.
std::size_t advanceCharacters(std::string_view text, std::size_t count, std::size_t& counted) {
  counted = 0;
  if (isPlainAscii(text)) {
    counted = std::min(count, text.size());
    return counted;
  }
  UBreakIterator* it = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (it == nullptr || U_FAILURE(status)) {
    utext_close(ut);
    // Without ICU data every code point counts as one character.
    std::size_t i = 0;
    while (i < text.size() && counted < count) {
      nextCodePoint(text, i);
      ++counted;
    }
    return i;
  }
  ubrk_setUText(it, ut, &status);
  std::size_t offset = 0;
  int32_t boundary = ubrk_first(it);
  while (counted < count) {
    boundary = ubrk_next(it);
    if (boundary == UBRK_DONE) break;
    offset = static_cast<std::size_t>(boundary);
    ++counted;
  }
  // The iterator keeps a shallow clone that is only read after the next
  // ubrk_setUText replaces it, so the text may go away now.
  utext_close(ut);
  return offset;
}

}  // namespace

char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  int32_t index = static_cast<int32_t>(i);
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, length, c);
  if (c < 0) {
    i += 1;
    return kInvalidByte;
  }
  i = static_cast<std::size_t>(index);
  return static_cast<char32_t>(c);
}

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c == kInvalidByte) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isAlphanumeric(char32_t c) {
  if (c == kInvalidByte) return false;
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::size_t characterCount(std::string_view text) {
  std::size_t counted = 0;
  advanceCharacters(text, text.size(), counted);
  return counted;
}

std::string_view characterPrefix(std::string_view text, std::size_t count) {
  std::size_t counted = 0;
  return text.substr(0, advanceCharacters(text, count, counted));
}

std::string_view trimWhitespace(std::string_view text) {
  // From the front, then from the back, so a long text is not walked whole.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isWhitespace(nextCodePoint(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the last code point: at most three continuation bytes back.
    std::size_t start = end - 1;
    for (int back = 0; back < 3 && start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
      --start;
    }
    std::size_t after = start;
    const char32_t c = nextCodePoint(text, after);
    if (after != end || !isWhitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lowercased(std::string_view text) {
  if (isPlainAscii(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // UTF-8 -> UTF-16 -> lower -> UTF-8; invalid bytes become U+FFFD, which
  // matters only for the substring tests this serves.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  const int32_t length8 = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  u_strFromUTF8WithSub(nullptr, 0, &length16, text.data(), length8, 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(length16), u'\0');
  u_strFromUTF8WithSub(wide.data(), length16, nullptr, text.data(), length8, 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  const int32_t lowerLength = u_strToLower(nullptr, 0, wide.data(), length16, "", &status);
  status = U_ZERO_ERROR;
  std::u16string lower(static_cast<std::size_t>(lowerLength), u'\0');
  u_strToLower(lower.data(), lowerLength, wide.data(), length16, "", &status);
  status = U_ZERO_ERROR;
  int32_t outLength = 0;
  u_strToUTF8(nullptr, 0, &outLength, lower.data(), lowerLength, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(outLength), '\0');
  u_strToUTF8(out.data(), outLength, nullptr, lower.data(), lowerLength, &status);
  return U_SUCCESS(status) ? out : std::string(text);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const auto emit = [&](std::size_t end) {
    if (end > start) lines.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = nextCodePoint(text, i);
    const bool isBreak = (c >= 0x0A && c <= 0x0D) || c == kNextLine || c == kLineSeparator ||
                         c == kParagraphSeparator;
    if (!isBreak) continue;
    emit(at);
    if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  emit(text.size());
  return lines;
}

}  // namespace orvex::hook
