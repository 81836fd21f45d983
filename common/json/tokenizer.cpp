#include "common/json/tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "common/json/byte_words.h"

namespace orvex::json {
namespace {

// Bit 7 of a byte of the result is set where that byte of `w` (read from
// memory in native order) ends a plain run inside a string: '"', '\\', a
// control byte below 0x20, or a byte of a multi-byte sequence (>= 0x80).
// The classic "has zero byte" tricks: a borrow only carries towards later
// bytes, so the mark of the first such byte is exact and no byte before it
// is marked. Bytes after it may be marked wrongly, which never matters.
inline std::uint64_t stringSpecialMarks(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kEveryByte * '"');
  const std::uint64_t backslash = w ^ (kEveryByte * '\\');
  const std::uint64_t quoteZero = (quote - kEveryByte) & ~quote;
  const std::uint64_t backslashZero = (backslash - kEveryByte) & ~backslash;
  const std::uint64_t control = (w - kEveryByte * 0x20) & ~w;
  return (quoteZero | backslashZero | control | w) & kHighBits;
}

// The index of the first byte of a word whose marks are not all zero.
inline std::size_t firstMarkedByte(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

inline bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The end of the run of plain ASCII string bytes starting at `p`: eight
// bytes at a time while eight remain in the input (they may lie beyond the
// string's end, inside the input), bytewise only in the input's last seven.
inline const char* plainRunEnd(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t marks = stringSpecialMarks(w); marks != 0) return p + firstMarkedByte(marks);
    p += 8;
  }
  while (p < end && isPlainStringByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Checks the multi-byte UTF-8 sequence whose lead byte is at `p` (>= 0x80):
// no overlong forms, no surrogates, nothing above U+10FFFF. Returns its
// length, or the error: SyntaxError for an invalid byte, UnexpectedEndOfInput
// when the input ends inside a sequence that was valid so far.
inline std::expected<std::size_t, JsonError> utf8SequenceLength(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(p[0]);
  std::size_t length;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // below: overlong
    if (lead == 0xED) secondHigh = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // below: overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // above: beyond U+10FFFF
  } else {
    return std::unexpected(JsonError::SyntaxError);
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (p + k >= end) return std::unexpected(JsonError::UnexpectedEndOfInput);
    const auto c = static_cast<unsigned char>(p[k]);
    const unsigned char low = k == 1 ? secondLow : 0x80;
    const unsigned char high = k == 1 ? secondHigh : 0xBF;
    if (c < low || c > high) return std::unexpected(JsonError::SyntaxError);
  }
  return length;
}

constexpr std::array<std::int8_t, 256> makeHexTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<std::int8_t, 256> kHexValue = makeHexTable();

// Reads the four hex digits of a \u escape at `p`. SyntaxError for a
// non-hex digit, UnexpectedEndOfInput when the input ends first.
inline std::expected<std::uint32_t, JsonError> readHex4(const char* p, const char* end) {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (p + k >= end) return std::unexpected(JsonError::UnexpectedEndOfInput);
    const std::int8_t digit = kHexValue[static_cast<unsigned char>(p[k])];
    if (digit < 0) return std::unexpected(JsonError::SyntaxError);
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// UTF-8 form of a code point up to U+10FFFF; surrogates get the three-byte
// form, which is how a lone escaped surrogate is kept.
inline void appendCodePoint(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte that cannot directly follow a complete number or literal. Such a
// text is malformed whatever comes next; refusing it here keeps "01" or
// "truex" from being returned as a token before the error.
inline bool continuesScalar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
         c == '-' || c == '_';
}

}  // namespace

Tokenizer::Tokenizer(std::string_view input, std::size_t valueLimit)
    : input_(input), valueLimit_(valueLimit) {}

std::expected<Token, JsonError> Tokenizer::next() {
  if (havePeeked_) {
    havePeeked_ = false;
    return peeked_;
  }
  return scan();
}

std::expected<Token, JsonError> Tokenizer::peek() {
  if (!havePeeked_) {
    peeked_ = scan();
    havePeeked_ = true;
  }
  return peeked_;
}

std::expected<void, JsonError> Tokenizer::skipValue() {
  auto first = next();
  if (!first) return std::unexpected(first.error());
  switch (first->kind) {
    case TokenKind::BeginObject:
    case TokenKind::BeginArray:
      break;
    case TokenKind::String:
    case TokenKind::Number:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
      return {};
    case TokenKind::Key:
    case TokenKind::EndObject:
    case TokenKind::EndArray:
    case TokenKind::End:
      return fail(JsonError::SyntaxError);  // no value starts here
  }
  // Count open containers; the tokenizer has already checked that every
  // close matches its open and that the nesting stays within the limit.
  std::size_t open = 1;
  while (open > 0) {
    auto token = next();
    if (!token) return std::unexpected(token.error());
    switch (token->kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++open;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        --open;
        break;
      default:
        break;
    }
  }
  return {};
}

// Called before every token; most calls find no whitespace at all.
[[gnu::always_inline]] inline void Tokenizer::skipWhitespace() {
  const std::size_t size = input_.size();
  while (pos_ < size) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

std::expected<void, JsonError> Tokenizer::finish() {
  for (;;) {
    auto token = next();
    if (!token) return std::unexpected(token.error());
    if (token->kind == TokenKind::End) break;
  }
  skipWhitespace();
  if (pos_ != input_.size()) return fail(JsonError::SyntaxError);
  return {};
}

std::unexpected<JsonError> Tokenizer::fail(JsonError error) {
  expect_ = Expect::Failed;
  error_ = error;
  return std::unexpected(error);
}

void Tokenizer::afterValue() { expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrEnd; }

std::expected<Token, JsonError> Tokenizer::scan() {
  if (expect_ == Expect::Failed) return std::unexpected(error_);
  if (expect_ == Expect::Done) return Token{TokenKind::End, {}};
  try {
    return scanToken();
  } catch (const std::bad_alloc&) {
    return fail(JsonError::OutOfMemory);
  }
}

std::expected<Token, JsonError> Tokenizer::scanToken() {
  skipWhitespace();
  // Every state but Done needs at least one more byte.
  if (pos_ == input_.size()) return fail(JsonError::UnexpectedEndOfInput);
  const char c = input_[pos_];
  switch (expect_) {
    case Expect::Value:
      return scanValue();
    case Expect::ValueOrEnd:
      if (c == ']') return closeContainer(Frame::InArray);
      return scanValue();
    case Expect::KeyOrEnd:
      if (c == '}') return closeContainer(Frame::InObject);
      return scanKey();
    case Expect::Key:
      return scanKey();
    case Expect::Colon:
      if (c != ':') return fail(JsonError::SyntaxError);
      ++pos_;
      skipWhitespace();
      if (pos_ == input_.size()) return fail(JsonError::UnexpectedEndOfInput);
      return scanValue();
    case Expect::CommaOrEnd: {
      const Frame top = stack_.back();
      if (c == ',') {
        ++pos_;
        skipWhitespace();
        if (pos_ == input_.size()) return fail(JsonError::UnexpectedEndOfInput);
        return top == Frame::InObject ? scanKey() : scanValue();
      }
      if ((c == '}' && top == Frame::InObject) || (c == ']' && top == Frame::InArray)) {
        return closeContainer(top);
      }
      return fail(JsonError::SyntaxError);
    }
    case Expect::Done:
    case Expect::Failed:
      break;  // handled by scan()
  }
  return fail(JsonError::SyntaxError);
}

std::expected<Token, JsonError> Tokenizer::closeContainer(Frame frame) {
  ++pos_;
  stack_.pop_back();
  afterValue();
  return Token{frame == Frame::InObject ? TokenKind::EndObject : TokenKind::EndArray, {}};
}

std::expected<Token, JsonError> Tokenizer::scanKey() {
  if (input_[pos_] != '"') return fail(JsonError::SyntaxError);
  auto text = scanString();
  if (!text) return std::unexpected(text.error());
  expect_ = Expect::Colon;
  return Token{TokenKind::Key, *text};
}

std::expected<Token, JsonError> Tokenizer::scanValue() {
  const char c = input_[pos_];
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= kMaxNesting) return fail(JsonError::SyntaxError);
      ++pos_;
      if (c == '{') {
        stack_.push_back(Frame::InObject);
        expect_ = Expect::KeyOrEnd;
        return Token{TokenKind::BeginObject, {}};
      }
      stack_.push_back(Frame::InArray);
      expect_ = Expect::ValueOrEnd;
      return Token{TokenKind::BeginArray, {}};
    case '"': {
      auto text = scanString();
      if (!text) return std::unexpected(text.error());
      afterValue();
      return Token{TokenKind::String, *text};
    }
    case 't':
      return scanLiteral("true", TokenKind::True);
    case 'f':
      return scanLiteral("false", TokenKind::False);
    case 'n':
      return scanLiteral("null", TokenKind::Null);
    default:
      if (c == '-' || isDigit(c)) {
        auto text = scanNumber();
        if (!text) return std::unexpected(text.error());
        afterValue();
        return Token{TokenKind::Number, *text};
      }
      return fail(JsonError::SyntaxError);
  }
}

std::expected<Token, JsonError> Tokenizer::scanLiteral(std::string_view word, TokenKind kind) {
  const std::string_view rest = input_.substr(pos_);
  const std::size_t n = std::min(rest.size(), word.size());
  if (rest.substr(0, n) != word.substr(0, n)) return fail(JsonError::SyntaxError);
  if (n < word.size()) return fail(JsonError::UnexpectedEndOfInput);
  pos_ += word.size();
  if (pos_ < input_.size() && continuesScalar(input_[pos_])) return fail(JsonError::SyntaxError);
  afterValue();
  return Token{kind, {}};
}

// Number grammar: -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?
std::expected<std::string_view, JsonError> Tokenizer::scanNumber() {
  const char* const begin = input_.data() + pos_;
  const char* const end = input_.data() + input_.size();
  const char* p = begin;
  auto digits = [&]() -> std::expected<void, JsonError> {  // one or more
    if (p == end) return std::unexpected(JsonError::UnexpectedEndOfInput);
    if (!isDigit(*p)) return std::unexpected(JsonError::SyntaxError);
    while (p < end && isDigit(*p)) ++p;
    return {};
  };
  if (*p == '-') ++p;
  if (p == end) return fail(JsonError::UnexpectedEndOfInput);
  if (*p == '0') {
    ++p;
  } else if (auto r = digits(); !r) {
    return fail(r.error());
  }
  if (p < end && *p == '.') {
    ++p;
    if (auto r = digits(); !r) return fail(r.error());
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (auto r = digits(); !r) return fail(r.error());
  }
  const auto length = static_cast<std::size_t>(p - begin);
  if (length > valueLimit_) return fail(JsonError::ValueTooLong);
  if (p < end && continuesScalar(*p)) return fail(JsonError::SyntaxError);
  pos_ += length;
  return std::string_view(begin, length);
}

// Fast path: a string without escapes is returned as a view into the input.
std::expected<std::string_view, JsonError> Tokenizer::scanString() {
  const char* const begin = input_.data() + pos_ + 1;  // after the opening quote
  const char* const end = input_.data() + input_.size();
  const char* p = begin;
  for (;;) {
    p = plainRunEnd(p, end);
    if (static_cast<std::size_t>(p - begin) > valueLimit_) return fail(JsonError::ValueTooLong);
    if (p == end) return fail(JsonError::UnexpectedEndOfInput);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p + 1 - input_.data());
      return std::string_view(begin, static_cast<std::size_t>(p - begin));
    }
    if (c == '\\') return scanEscapedString(begin, p);
    if (c < 0x20) return fail(JsonError::SyntaxError);
    auto length = utf8SequenceLength(p, end);
    if (!length) return fail(length.error());
    p += *length;
  }
}

// Slow path from the first backslash at `p`: the text is unescaped into
// scratch_, and its length after unescaping is held to the value limit.
std::expected<std::string_view, JsonError> Tokenizer::scanEscapedString(const char* begin,
                                                                        const char* p) {
  const char* const end = input_.data() + input_.size();
  scratch_.assign(begin, p);
  for (;;) {
    const char* run = plainRunEnd(p, end);
    if (scratch_.size() + static_cast<std::size_t>(run - p) > valueLimit_) {
      return fail(JsonError::ValueTooLong);
    }
    scratch_.append(p, run);
    p = run;
    if (p == end) return fail(JsonError::UnexpectedEndOfInput);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p + 1 - input_.data());
      return std::string_view(scratch_);
    }
    if (c < 0x20) return fail(JsonError::SyntaxError);
    if (c >= 0x80) {
      auto length = utf8SequenceLength(p, end);
      if (!length) return fail(length.error());
      scratch_.append(p, *length);
      p += *length;
      continue;
    }
    // A backslash escape.
    if (p + 1 == end) return fail(JsonError::UnexpectedEndOfInput);
    char decoded;
    switch (p[1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        auto cp = readHex4(p + 2, end);
        if (!cp) return fail(cp.error());
        p += 6;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          // A high surrogate pairs only with a directly following escaped
          // low surrogate; anything else leaves it lone (three-byte form)
          // and the next escape is read on its own.
          auto low = readHex4(p + 2, end);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            p += 6;
          }
        }
        appendCodePoint(scratch_, *cp);
        continue;
      }
      default:
        return fail(JsonError::SyntaxError);
    }
    scratch_.push_back(decoded);
    p += 2;
  }
}

bool isJsonNumberText(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

}  // namespace orvex::json
