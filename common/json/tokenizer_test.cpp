/*
 * Tests the JSON tokenizer through two small drivers: tokens() renders a whole token stream as one
 * compact string, and verdict() calls finish() on a fresh tokenizer, so most tests are tables of
 * input and expected text checked in a loop. A replacement global operator new can be told to fail
 * large allocations, which lets one test reach OutOfMemory both in next() and in parse() without
 * exhausting memory. The other tests cover nesting at and past kMaxNesting, the number grammar,
 * escapes and raw UTF-8 checks, the per-value byte limit, skipValue, peek, and what finish()
 * accepts after the value. gFailLargeAllocations is state shared by every allocation in the
 * process, so it is set only around the single call under test.
 */
#include "common/json/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "common/json/value.h"

// Allocation failure on demand: while gFailLargeAllocations is set, every
// allocation of at least kLargeAllocation bytes throws std::bad_alloc, so
// the OutOfMemory paths can be reached without exhausting the machine.
namespace {
// Read by every operator new below; if left set, unrelated large allocations in later tests would
// fail too, so it is cleared right after the call it targets.
bool gFailLargeAllocations = false;
// One mebibyte; the OutOfMemory test writes twice this many payload bytes, so the unescaped copy
// needs a buffer above this size.
constexpr std::size_t kLargeAllocation = 1 << 20;
}  // namespace

// Not inlined, so that GCC does not pair a visible `new` with this free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Fails before malloc is called, so nothing is left allocated; small requests, such as growth of
  // the nesting stack, still succeed.
  if (gFailLargeAllocations && size >= kLargeAllocation) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure; asking for one byte keeps a
  // zero-size new returning a non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form reports the same forced failure by returning nullptr instead of throwing.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gFailLargeAllocations && size >= kLargeAllocation) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Every delete form frees with free(), matching the malloc used by both new forms; the sized form
// ignores the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvex::json {
namespace {

// The largest size_t, so no string, key or number can exceed the value limit; it is the drivers'
// default.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// "K", "S" and "N" are followed in tokens() by ':' and the token's text.
std::string_view kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::BeginObject: return "{";
    case TokenKind::EndObject: return "}";
    case TokenKind::BeginArray: return "[";
    case TokenKind::EndArray: return "]";
    case TokenKind::Key: return "K";
    case TokenKind::String: return "S";
    case TokenKind::Number: return "N";
    case TokenKind::True: return "true";
    case TokenKind::False: return "false";
    case TokenKind::Null: return "null";
    case TokenKind::End: return "END";
  }
  // Reached only for a value outside the enumerators, which a switch over an enum class can still
  // receive.
  return "?";
}

// The whole token stream of `input` in a compact form: "{ K:a N:1 } END",
// ending at End (followed by finish()'s verdict when it fails) or at the
// first error, written as its name.
std::string tokens(std::string_view input, std::size_t limit = kNoLimit) {
  Tokenizer t(input, limit);
  std::string out;
  for (;;) {
    auto token = t.next();
    // The space goes in before every entry after the first, so an error name is spaced too: "[ N:1
    // SyntaxError".
    if (!out.empty()) out.push_back(' ');
    // Stops at the first error without calling finish(), which would only return the same error
    // again.
    if (!token) return out + std::string(jsonErrorName(token.error()));
    out.append(kindName(token->kind));
    // Only these three kinds carry text; an empty string shows as "S:" with nothing after the
    // colon.
    if (token->kind == TokenKind::Key || token->kind == TokenKind::String ||
        token->kind == TokenKind::Number) {
      out.push_back(':');
      out.append(token->text);
    }
    if (token->kind == TokenKind::End) break;
  }
  // finish() runs only after End, so a failure here comes from trailing text: "[1]]" gives "[ N:1
  // ] END SyntaxError".
  if (auto done = t.finish(); !done) out += " " + std::string(jsonErrorName(done.error()));
  return out;
}

// The first error of reading `input` to its end, or "ok".
std::string verdict(std::string_view input, std::size_t limit = kNoLimit) {
  Tokenizer t(input, limit);
  // On a fresh tokenizer finish() reads the whole value and then checks what follows, so this
  // single call yields the first error anywhere in the input.
  auto done = t.finish();
  return done ? "ok" : std::string(jsonErrorName(done.error()));
}

struct StreamCase {
  std::string_view input;
  std::string_view expected;
};

// For "[1,]" the ']' arrives where a value is required, so the stream is "[", then N:1, then the
// error, giving "[ N:1 SyntaxError".
const StreamCase kStreams[] = {
    {"null", "null END"},
    {" \t\r\n true \n", "true END"},
    {"false", "false END"},
    {"\"\"", "S: END"},
    {"-12.5e+3", "N:-12.5e+3 END"},
    {"[]", "[ ] END"},
    {"{}", "{ } END"},
    {"[1,\"a\",true,false,null]", "[ N:1 S:a true false null ] END"},
    {R"({"a":1,"b":[{}],"c":{"d":null}})", "{ K:a N:1 K:b [ { } ] K:c { K:d null } } END"},
    {" { \"k\" : [ 1 , 2 ] } ", "{ K:k [ N:1 N:2 ] } END"},
    {"[[],[[]]]", "[ [ ] [ [ ] ] ] END"},
    {R"({"":""})", "{ K: S: } END"},
    {R"({"a":1,"a":2})", "{ K:a N:1 K:a N:2 } END"},  // duplicates are the reader's business
    // Errors surface at the token where the text stops being JSON.
    {"[1,]", "[ N:1 SyntaxError"},
    {"[,1]", "[ SyntaxError"},
    {"[1 2]", "[ N:1 SyntaxError"},
    {R"({"a" 1})", "{ K:a SyntaxError"},
    {R"({"a":1,})", "{ K:a N:1 SyntaxError"},
    {R"({1:2})", "{ SyntaxError"},
    {R"({'a':1})", "{ SyntaxError"},
    {"[}", "[ SyntaxError"},
    {"{]", "{ SyntaxError"},
    {R"({"a":1])", "{ K:a N:1 SyntaxError"},
    {"[1]]", "[ N:1 ] END SyntaxError"},
    {"{\"a\":[", "{ K:a [ UnexpectedEndOfInput"},
    {"", "UnexpectedEndOfInput"},
    {"   ", "UnexpectedEndOfInput"},
};

TEST(TokenizerStream, TokenSequences) {
  for (const auto& c : kStreams) EXPECT_EQ(tokens(c.input), c.expected) << "input " << c.input;
}

struct ErrorCase {
  std::string_view input;
  JsonError expected;
  // Left at no limit except in the ValueTooLong cases.
  std::size_t limit = kNoLimit;
};

// Text that stops inside a value gives UnexpectedEndOfInput, and a wrong byte gives SyntaxError:
// "fals" is a prefix of false, while "nulL" differs from null at its last byte.
const ErrorCase kErrors[] = {
    // SyntaxError: not JSON at all.
    {"nulL", JsonError::SyntaxError},
    {"True", JsonError::SyntaxError},
    {"truex", JsonError::SyntaxError},
    {"[true1]", JsonError::SyntaxError},
    {"undefined", JsonError::SyntaxError},
    {"\xef\xbb\xbf{}", JsonError::SyntaxError},  // a byte order mark is not whitespace
    {"\f1", JsonError::SyntaxError},             // neither is form feed
    {std::string_view("[1]\0", 4), JsonError::SyntaxError},
    {"/* c */ 1", JsonError::SyntaxError},
    {"'a'", JsonError::SyntaxError},
    {"{\"a\":1 \"b\":2}", JsonError::SyntaxError},
    // UnexpectedEndOfInput: the text ends inside a value.
    {"[", JsonError::UnexpectedEndOfInput},
    {"[1", JsonError::UnexpectedEndOfInput},
    {"[1,", JsonError::UnexpectedEndOfInput},
    {"{", JsonError::UnexpectedEndOfInput},
    {"{\"a\"", JsonError::UnexpectedEndOfInput},
    {"{\"a\":", JsonError::UnexpectedEndOfInput},
    {"{\"a\":1", JsonError::UnexpectedEndOfInput},
    {"\"abc", JsonError::UnexpectedEndOfInput},
    {"\"ab\\", JsonError::UnexpectedEndOfInput},
    {"\"\\u00", JsonError::UnexpectedEndOfInput},
    {"\"\xe2\x82", JsonError::UnexpectedEndOfInput},  // inside a multi-byte character
    {"-", JsonError::UnexpectedEndOfInput},
    {"1.", JsonError::UnexpectedEndOfInput},
    {"1e", JsonError::UnexpectedEndOfInput},
    {"1e-", JsonError::UnexpectedEndOfInput},
    {"fals", JsonError::UnexpectedEndOfInput},
    {"nul", JsonError::UnexpectedEndOfInput},
    // ValueTooLong: strings, keys and numbers alike.
    {"\"abcd\"", JsonError::ValueTooLong, 3},
    {"{\"abcd\":1}", JsonError::ValueTooLong, 3},
    {"12345", JsonError::ValueTooLong, 3},
    {"\"ab\\ncd\"", JsonError::ValueTooLong, 3},
};

TEST(TokenizerErrors, EveryKind) {
  for (const auto& c : kErrors) {
    EXPECT_EQ(verdict(c.input, c.limit), jsonErrorName(c.expected)) << "input " << c.input;
  }
}

TEST(TokenizerErrors, OutOfMemoryWhileUnescaping) {
  // Only strings with escapes allocate; make one bigger than the failing size.
  std::string doc = "\"\\n";
  // The escape at the start keeps the string off the plain-view path, so its two-mebibyte payload
  // has to be copied into a buffer larger than kLargeAllocation.
  doc.append(2 * kLargeAllocation, 'x');
  doc.push_back('"');
  Tokenizer t(doc, kNoLimit);
  // Set only after doc and the tokenizer exist, so the only large allocation that fails is the one
  // made during unescaping.
  gFailLargeAllocations = true;
  auto token = t.next();
  gFailLargeAllocations = false;
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), JsonError::OutOfMemory);

  gFailLargeAllocations = true;
  // parse() must report the same OutOfMemory error when the failure happens inside the tree
  // reader.
  auto tree = parse(doc, {.valueLimit = kNoLimit});
  gFailLargeAllocations = false;
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error(), JsonError::OutOfMemory);
}

TEST(TokenizerErrors, FirstErrorIsFinal) {
  Tokenizer t("[1,]", kNoLimit);
  ASSERT_TRUE(t.next().has_value());
  // These two calls return "[" and N:1; the third call meets ']' after ',' and fails.
  ASSERT_TRUE(t.next().has_value());
  // Each repeat returns the stored error instead of moving past the bad byte.
  for (int i = 0; i < 3; ++i) {
    auto token = t.next();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), JsonError::SyntaxError);
  }
  // peek, skipValue and finish also return the stored error.
  EXPECT_FALSE(t.peek().has_value());
  EXPECT_FALSE(t.skipValue().has_value());
  EXPECT_FALSE(t.finish().has_value());
}

// nested(2, "[", "]", "") gives "[[]]": depth copies of open, then inner, then depth copies of
// close.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s.append(open);
  s.append(inner);
  for (std::size_t i = 0; i < depth; ++i) s.append(close);
  return s;
}

TEST(TokenizerNesting, LimitIs512) {
  EXPECT_EQ(verdict(nested(kMaxNesting, "[", "]")), "ok");
  EXPECT_EQ(verdict(nested(kMaxNesting + 1, "[", "]")), "SyntaxError");
  // Each object level adds one frame; the 1 is the value of the innermost key.
  EXPECT_EQ(verdict(nested(kMaxNesting, "{\"k\":", "}", "1")), "ok");
  EXPECT_EQ(verdict(nested(kMaxNesting + 1, "{\"k\":", "}", "1")), "SyntaxError");
  // Mixed containers count alike.
  EXPECT_EQ(verdict(nested(kMaxNesting / 2, "[{\"k\":", "}]", "0")), "ok");
  EXPECT_EQ(verdict("[" + nested(kMaxNesting / 2, "[{\"k\":", "}]", "0") + "]"), "SyntaxError");

  const std::string deepest512 = nested(kMaxNesting, "[", "]");
  Tokenizer t(deepest512, kNoLimit);
  std::size_t deepest = 0;
  while (t.next().value().kind != TokenKind::End) deepest = std::max(deepest, t.depth());
  EXPECT_EQ(deepest, kMaxNesting);
  EXPECT_EQ(t.depth(), 0u);
}

TEST(TokenizerNesting, HundredThousandDeepIsRefusedWithoutCrashing) {
  const std::string deep = nested(100000, "[", "]");
  EXPECT_EQ(verdict(deep), "SyntaxError");
  // The unclosed form gives SyntaxError, not UnexpectedEndOfInput, because the 513th '[' hits the
  // nesting limit long before the input ends.
  const std::string unclosed(100000, '[');
  EXPECT_EQ(verdict(unclosed), "SyntaxError");

  Tokenizer t(deep, kNoLimit);
  // skipValue keeps its nesting on the stack_ vector rather than recursing, so it must refuse the
  // same input with the same error.
  auto skipped = t.skipValue();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error(), JsonError::SyntaxError);
}

struct NumberCase {
  std::string_view text;
  bool valid;
};

// A valid number has an optional minus, then either a single 0 or digits starting with 1 to 9,
// then an optional fraction of at least one digit, then an optional exponent of at least one
// digit.
const NumberCase kNumbers[] = {
    {"0", true},
    {"-0", true},
    {"7", true},
    {"-7", true},
    {"10", true},
    {"1234567890123456789012345678901234567890", true},
    {"0.5", true},
    {"-0.0", true},
    {"10.25", true},
    {"1e5", true},
    {"1E5", true},
    {"1e+5", true},
    {"1e-5", true},
    {"0e0", true},
    {"-0.0e-0", true},
    {"2.5E+10", true},
    {"1e0001", true},  // leading zeros are allowed in the exponent

    {"01", false},
    {"-01", false},
    {"00", false},
    {"00.5", false},
    {"+1", false},
    {".5", false},
    {"-.5", false},
    {"1.", false},
    {"1.e5", false},
    {"1e", false},
    {"1e+", false},
    {"1E-", false},
    {"1ee5", false},
    {"1e5.5", false},
    {"1.5.3", false},
    {"--1", false},
    {"-", false},
    {"- 1", false},
    {"0x10", false},
    {"1_000", false},
    {"Infinity", false},
    {"-Infinity", false},
    {"NaN", false},
};

TEST(TokenizerNumbers, GrammarTable) {
  for (const auto& c : kNumbers) {
    // Inside an array, where the number is followed by more text.
    const std::string inArray = "[" + std::string(c.text) + "]";
    EXPECT_EQ(tokens(inArray), c.valid ? "[ N:" + std::string(c.text) + " ] END" : "[ SyntaxError")
        << "number " << c.text;
    // At the top level, where the input may end right after it.
    if (c.valid) {
      EXPECT_EQ(tokens(c.text), "N:" + std::string(c.text) + " END") << "number " << c.text;
    } else {
      // At the top level some invalid texts just end early, such as "1e", which gives
      // UnexpectedEndOfInput, so only "not ok" is checked.
      EXPECT_NE(verdict(c.text), "ok") << "number " << c.text;
    }
  }
}

struct StringCase {
  std::string_view json;  // the string token, quotes included
  std::string_view text;  // its unescaped bytes
};

const StringCase kStrings[] = {
    {R"("plain")", "plain"},
    {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {R"("\u0041\u00e9\u00E9\u20ac")", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
    {R"("\u0000")", std::string_view("\0", 1)},
    {R"("\u007f\u0080\u07ff\u0800\uffff")", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
    {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
    {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
    {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
    {R"("\ud800\udc00")", "\xf0\x90\x80\x80"},
    // Lone surrogates keep their three-byte form.
    {R"("\ud800")", "\xed\xa0\x80"},
    {R"("\udfff")", "\xed\xbf\xbf"},
    {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd"},     // low before high: no pair
    {R"("\ud800x")", "\xed\xa0\x80x"},
    {R"("\ud800\u0041")", "\xed\xa0\x80" "A"},
    {R"("\ud800\n")", "\xed\xa0\x80\n"},
    {R"("\ud800\ud83d\ude00")", "\xed\xa0\x80\xf0\x9f\x98\x80"},  // the second high pairs
    {"\"\\ud800\xc3\xa9\"", "\xed\xa0\x80\xc3\xa9"},
    // Raw multi-byte UTF-8, with and without escapes around it.
    {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"\"\\t\xe2\x82\xac\\t\"", "\t\xe2\x82\xac\t"},
    {"\"/\x7f\"", "/\x7f"},
};

TEST(TokenizerStrings, EscapesAndSurrogatePairs) {
  for (const auto& c : kStrings) {
    // Each case is a whole document; the finish() below confirms that the closing quote ended the
    // value.
    Tokenizer t(c.json, kNoLimit);
    auto token = t.next();
    ASSERT_TRUE(token.has_value()) << c.json << ": " << jsonErrorName(token.error());
    EXPECT_EQ(token->kind, TokenKind::String);
    EXPECT_EQ(token->text, c.text) << c.json;
    EXPECT_TRUE(t.finish().has_value()) << c.json;
  }
}

// Raw bytes must be strict UTF-8, so overlong forms, raw surrogates, code points above U+10FFFF
// and sequences cut off by the quote are SyntaxError; bytes below 0x20 must be escaped; only the
// last two cases, which end inside an escape, are UnexpectedEndOfInput.
const ErrorCase kBadStrings[] = {
    {R"("\x41")", JsonError::SyntaxError},
    {R"("\U0041")", JsonError::SyntaxError},
    {R"("\u12")", JsonError::SyntaxError},
    {R"("\u12G4")", JsonError::SyntaxError},
    {R"("\u-123")", JsonError::SyntaxError},
    {R"("\ud800\u12G4")", JsonError::SyntaxError},
    {R"("\a")", JsonError::SyntaxError},
    {R"("\0")", JsonError::SyntaxError},
    {R"("\')", JsonError::SyntaxError},
    {"\"tab\there\"", JsonError::SyntaxError},
    {"\"new\nline\"", JsonError::SyntaxError},
    {std::string_view("\"nul\0\"", 6), JsonError::SyntaxError},
    {"\"\x1f\"", JsonError::SyntaxError},
    {"\"\\n\x1f\"", JsonError::SyntaxError},  // also after an escape
    {"\"\xff\"", JsonError::SyntaxError},
    {"\"\x80\"", JsonError::SyntaxError},
    {"\"\xc0\x80\"", JsonError::SyntaxError},
    {"\"\xe0\x9f\xbf\"", JsonError::SyntaxError},
    {"\"\xed\xa0\x80\"", JsonError::SyntaxError},  // raw surrogate, unlike the escape
    {"\"\xf4\x90\x80\x80\"", JsonError::SyntaxError},
    {"\"\xf0\x8f\xbf\xbf\"", JsonError::SyntaxError},
    {"\"\xc3\"", JsonError::SyntaxError},  // truncated before the closing quote
    {"\"\\n\xc3\"", JsonError::SyntaxError},
    {"\"\xe2\x82\"", JsonError::SyntaxError},
    {"\"\\ud800", JsonError::UnexpectedEndOfInput},
    {"\"\\ud800\\udc", JsonError::UnexpectedEndOfInput},
};

TEST(TokenizerStrings, MalformedStrings) {
  for (const auto& c : kBadStrings) {
    EXPECT_EQ(verdict(c.input), jsonErrorName(c.expected)) << "input " << c.input;
  }
}

// The plain-run scanner reads eight bytes at a time; every special byte must
// be seen at every offset within and across those words.
TEST(TokenizerStrings, SpecialBytesAtEveryOffset) {
  // Offsets 0 to 24 move the special byte across more than three eight-byte words, and the
  // nine-byte tail carries the string past the next word boundary.
  for (std::size_t offset = 0; offset <= 24; ++offset) {
    const std::string pad(offset, 'a');
    const std::string tail(9, 'z');
    EXPECT_EQ(tokens("[\"" + pad + "\"]"), "[ S:" + pad + " ] END");
    EXPECT_EQ(tokens("[\"" + pad + "\\\"" + tail + "\"]"), "[ S:" + pad + "\"" + tail + " ] END");
    EXPECT_EQ(tokens("[\"" + pad + "\xc3\xa9" + tail + "\"]"), "[ S:" + pad + "\xc3\xa9" + tail + " ] END");
    EXPECT_EQ(verdict("\"" + pad + "\x01" + tail + "\""), "SyntaxError") << offset;
    // 0x7f may appear raw; only bytes below 0x20 are control characters in JSON.
    EXPECT_EQ(verdict("\"" + pad + "\x7f" + tail + "\""), "ok") << offset;
    EXPECT_EQ(verdict("\"" + pad + "\xff" + tail + "\""), "SyntaxError") << offset;
    // A raw surrogate after an escape must still fail, so UTF-8 checking continues once the scan
    // has moved to the unescaping path.
    EXPECT_EQ(verdict("\"" + pad + "\\u00e9" + tail + "\xed\xa0\x80\""), "SyntaxError") << offset;
    // There is no closing quote, so the scan reaches the end of the input.
    EXPECT_EQ(verdict("\"" + pad + tail), "UnexpectedEndOfInput") << offset;
  }
}

TEST(TokenizerStrings, PlainStringsAreViewsIntoTheInput) {
  const std::string doc = R"({"key":"value","esc":"a\nb"})";
  const char* begin = doc.data();
  const char* end = begin + doc.size();
  // A view counts as in the input only if its whole byte range lies inside doc.
  auto inInput = [&](std::string_view s) { return s.data() >= begin && s.data() + s.size() <= end; };
  Tokenizer t(doc, kNoLimit);
  t.next().value();
  EXPECT_TRUE(inInput(t.next().value().text));  // key
  EXPECT_TRUE(inInput(t.next().value().text));  // value
  // Consumes the "esc" key, so the next token is the escaped value.
  t.next().value();
  auto escaped = t.next().value();
  EXPECT_EQ(escaped.text, "a\nb");
  // The escaped value is unescaped into a buffer of its own, so its view points outside doc.
  EXPECT_FALSE(inInput(escaped.text));
}

struct LimitCase {
  std::string_view json;  // holds a string, key or number of exactly 4 bytes
};

// Each value has exactly four bytes after unescaping, so limit 4 passes and 3 fails; the limit
// counts unescaped bytes, not the bytes written.
const LimitCase kAtLimit[] = {
    {R"(["abcd"])"},
    {R"({"abcd":0})"},
    {R"([1234])"},
    {R"([-1.5])"},
    {R"(["\u00e9\u00e9"])"},  // 12 bytes written, 4 after unescaping
    {R"(["ab\n\t"])"},
    {R"(["\ud83d\ude00"])"},
    {"[\"\xf0\x9f\x98\x80\"]"},
};

TEST(TokenizerLimit, ExactlyTheLimitPassesOneMoreFails) {
  for (const auto& c : kAtLimit) {
    EXPECT_EQ(verdict(c.json, 4), "ok") << c.json;
    EXPECT_EQ(verdict(c.json, 3), "ValueTooLong") << c.json;
  }
  // A limit of 0 still accepts empty strings and empty keys.
  EXPECT_EQ(verdict(R"(["", {"": null}])", 0), "ok");
  EXPECT_EQ(verdict("[true, false, null]", 0), "ok");  // literals are not bounded values
}

TEST(TokenizerSkip, SkipsWholeNestedValues) {
  const std::string doc =
      R"({"skip":{"a":[1,{"b":[[],{}]},"x\ny"],"c":{"d":{"e":null}}},"s":"str","n":-1.5e3,)"
      R"("t":true,"keep":[7]})";
  Tokenizer t(doc, kNoLimit);
  ASSERT_EQ(t.next()->kind, TokenKind::BeginObject);
  // After each key, skipValue consumes the whole member value and leaves the tokenizer inside the
  // outer object at depth 1; the "skip" value also holds an escaped string that must be read.
  for (std::string_view key : {"skip", "s", "n", "t"}) {
    auto k = t.next();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->text, key);
    ASSERT_TRUE(t.skipValue().has_value()) << key;
    EXPECT_EQ(t.depth(), 1u);
  }
  EXPECT_EQ(t.next()->text, "keep");
  ASSERT_EQ(t.next()->kind, TokenKind::BeginArray);
  EXPECT_EQ(t.next()->text, "7");
  EXPECT_EQ(t.next()->kind, TokenKind::EndArray);
  EXPECT_EQ(t.next()->kind, TokenKind::EndObject);
  EXPECT_TRUE(t.finish().has_value());
}

TEST(TokenizerSkip, RefusesWhatIsNotAValueAndMalformedContent) {
  {
    Tokenizer t(R"({"k":1})", kNoLimit);
    t.next().value();
    auto skipped = t.skipValue();  // the next token is a key
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error(), JsonError::SyntaxError);
  }
  {
    Tokenizer t("[]", kNoLimit);
    t.next().value();
    // ']' is not a value, so skipping fails here; the error kind is not checked.
    EXPECT_FALSE(t.skipValue().has_value());  // the next token closes the array
  }
  {
    Tokenizer t(R"({"k":[1,{"a":tru}],"z":0})", kNoLimit);
    t.next().value();
    t.next().value();
    // The bad literal lies deep inside the skipped value, and skipValue must report it rather than
    // stop early.
    auto skipped = t.skipValue();
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error(), JsonError::SyntaxError);
  }
  {
    Tokenizer t(R"({"k":[1,[2,)", kNoLimit);
    t.next().value();
    t.next().value();
    auto skipped = t.skipValue();
    ASSERT_FALSE(skipped.has_value());
    // The input ends inside the skipped value.
    EXPECT_EQ(skipped.error(), JsonError::UnexpectedEndOfInput);
  }
}

TEST(TokenizerPeek, PeekDoesNotConsume) {
  Tokenizer t(R"(["a\tb", 2])", kNoLimit);
  EXPECT_EQ(t.peek()->kind, TokenKind::BeginArray);
  EXPECT_EQ(t.peek()->kind, TokenKind::BeginArray);
  EXPECT_EQ(t.next()->kind, TokenKind::BeginArray);
  auto peeked = t.peek();
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(peeked->text, "a\tb");
  auto taken = t.next();
  // The unescaped text from the peek is still readable after next() returns the same token.
  EXPECT_EQ(taken->text, "a\tb");  // the unescaped text survives the peek
  ASSERT_TRUE(t.peek().has_value());
  // The peeked 2 is the whole value that skipValue consumes.
  ASSERT_TRUE(t.skipValue().has_value());  // skips the peeked number
  EXPECT_EQ(t.next()->kind, TokenKind::EndArray);
  // Once the top-level array has closed, peek and next keep returning End.
  EXPECT_EQ(t.peek()->kind, TokenKind::End);
  EXPECT_EQ(t.next()->kind, TokenKind::End);
  EXPECT_EQ(t.next()->kind, TokenKind::End);
}

struct TrailingCase {
  std::string_view input;
  std::string_view expected;
};

// Only space, tab, CR and LF may follow the value; a second value, a NUL byte or a non-ASCII byte
// is refused.
const TrailingCase kTrailing[] = {
    {"1", "ok"},
    {"1 \t\r\n", "ok"},
    {"{} ", "ok"},
    {"1 x", "SyntaxError"},
    {"1 2", "SyntaxError"},
    {"{} {}", "SyntaxError"},
    {"[]]", "SyntaxError"},
    {"\"a\"\"b\"", "SyntaxError"},
    {"null,", "SyntaxError"},
    {std::string_view("{}\0", 3), "SyntaxError"},
    {"[] \xc3\xa9", "SyntaxError"},
};

TEST(TokenizerFinish, OnlyWhitespaceAfterTheValue) {
  for (const auto& c : kTrailing) {
    Tokenizer t(c.input, kNoLimit);
    // Read the value itself first, as a record reader would.
    while (t.next().value().kind != TokenKind::End) {
    }
    // Every input here starts with a complete value, so next() reaches End without error and any
    // failure comes from finish().
    auto done = t.finish();
    EXPECT_EQ(done ? "ok" : jsonErrorName(done.error()), c.expected) << "input " << c.input;
  }
}

TEST(TokenizerFinish, ReadsAndChecksTheRestOfAnUnfinishedValue) {
  Tokenizer good(R"({"a":[1,2],"b":{}})", kNoLimit);
  // Only '{' has been read; finish() must read and check the rest of the object first.
  good.next().value();
  EXPECT_TRUE(good.finish().has_value());

  Tokenizer bad(R"({"a":[1,2],"b":{})", kNoLimit);
  bad.next().value();
  auto done = bad.finish();
  ASSERT_FALSE(done.has_value());
  // The final '}' is missing, so the text ends inside the object.
  EXPECT_EQ(done.error(), JsonError::UnexpectedEndOfInput);
}

}  // namespace
}  // namespace orvex::json
