#include "common/json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "common/hex_digits.h"
#include "common/json/byte_words.h"
#include "common/utf8.h"

namespace orvex::json {
namespace {

// 0 = copy as is; otherwise the short escape letter, or 'u' for \u00xx.
constexpr std::array<char, 256> makeEscapeTable() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = makeEscapeTable();

constexpr std::size_t kNoHighByte = std::string_view::npos;

// The high bit of each byte of `word` that is below 0x20, '"' or '\\'.
// Borrows may also mark bytes above a marked one, so only the lowest mark
// is exact; that is the only one used.
constexpr std::uint64_t escapeMarks(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kEveryByte * '"');
  const std::uint64_t backslash = word ^ (kEveryByte * '\\');
  const std::uint64_t control = (word - kEveryByte * 0x20) & ~word;
  const std::uint64_t isQuote = (quote - kEveryByte) & ~quote;
  const std::uint64_t isBackslash = (backslash - kEveryByte) & ~backslash;
  return (control | isQuote | isBackslash) & kHighBits;
}

// The first byte at or after `p` that needs an escape, or `end`. Eight bytes
// at a time: texts are mostly long runs that are copied as they are. Sets
// `firstHigh` (when still unset) to an offset from `base` at or before the
// first byte above 0x7F, with only ASCII before it.
const char* findEscape(const char* p, const char* end, const char* base, std::size_t& firstHigh) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) != 0 && firstHigh == kNoHighByte) firstHigh = static_cast<std::size_t>(p - base);
      const std::uint64_t marks = escapeMarks(word);
      if (marks != 0) return p + (std::countr_zero(marks) >> 3);
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80 && firstHigh == kNoHighByte) firstHigh = static_cast<std::size_t>(p - base);
    if (kEscape[c] != 0) return p;
  }
  return end;
}

// Appends `text` escaped, without quotes. Returns where UTF-8 checking must
// start (see findEscape), or kNoHighByte for pure ASCII.
std::size_t appendEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::size_t firstHigh = kNoHighByte;
  while (true) {
    // Copy the longest run that needs no escape in one append.
    const char* run = p;
    p = findEscape(p, end, text.data(), firstHigh);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  return firstHigh;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

void appendByteArray(std::string& out, std::string_view bytes) {
  out.push_back('[');
  bool first = true;
  for (unsigned char c : bytes) {
    if (!first) out.push_back(',');
    first = false;
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c));
    out.append(buf, r.ptr);
  }
  out.push_back(']');
}

void appendText(std::string& out, std::string_view text) {
  // Escape first and check UTF-8 only from the first byte above 0x7F: the
  // bytes before it are ASCII, so validity of the rest decides. Invalid
  // texts are rare; their quoted form is dropped again.
  const std::size_t mark = out.size();
  out.push_back('"');
  const std::size_t firstHigh = appendEscaped(out, text);
  if (firstHigh != kNoHighByte && !isValidUtf8(text.substr(firstHigh))) {
    out.resize(mark);
    appendByteArray(out, text);
    return;
  }
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) return;
  // One look-up of the packed flag, stored only when it changes.
  auto hasElement = hasElement_.back();
  if (hasElement) {
    out_.push_back(',');
  } else {
    hasElement = true;
  }
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasElement_.push_back(false);
}

void Writer::endObject() {
  out_.push_back('}');
  hasElement_.pop_back();
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
}

void Writer::endArray() {
  out_.push_back(']');
  hasElement_.pop_back();
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::text(std::string_view value) {
  beforeValue();
  appendText(out_, value);
}

void Writer::quoted(std::string_view value) {
  beforeValue();
  appendQuoted(out_, value);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  appendInt(out_, value);
}

void Writer::uinteger(std::uint64_t value) {
  beforeValue();
  appendUint(out_, value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

}  // namespace orvex::json
