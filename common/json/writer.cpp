#include "common/json/writer.h"

#include <array>
#include <charconv>
#include <cstring>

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
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Copy the longest run that needs no escape in one append.
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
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
  if (isValidUtf8(text)) {
    appendQuoted(out, text);
  } else {
    appendByteArray(out, text);
  }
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
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_.push_back(',');
    hasElement_.back() = true;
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
