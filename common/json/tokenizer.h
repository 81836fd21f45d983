// Strict pull tokenizer over UTF-8 JSON (RFC 8259).
//
// Iterative: nesting is tracked on an explicit stack, never by recursion, and
// a document nested deeper than kMaxNesting is a SyntaxError. Strings must be
// valid UTF-8 (raw invalid bytes are a SyntaxError); escapes are decoded,
// \uXXXX pairs into UTF-8 (a lone escaped surrogate is decoded to its
// three-byte form). Number tokens expose their raw text so callers can apply
// their own integer rules.
//
// Not thread-safe. A token's text stays valid until the next call (a peeked
// token's text until the call after the next() that returns it). Strings
// without escapes are views into the input, which must outlive the tokenizer.
// The first error is final: every later call returns it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_error.h"

namespace orvex::json {

inline constexpr std::size_t kMaxNesting = 512;

enum class TokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // an object member name; text is unescaped
  String,  // a string value; text is unescaped
  Number,  // text is the raw number text as written
  True,
  False,
  Null,
  End,  // the top-level value is complete; further calls keep returning End
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;
};

// True when `text` is exactly one number in the JSON grammar (RFC 8259).
bool isJsonNumberText(std::string_view text);

class Tokenizer {
 public:
  // `valueLimit` bounds each string, key and number in bytes after unescaping.
  Tokenizer(std::string_view input, std::size_t valueLimit);

  // The next token of the (single) top-level value.
  std::expected<Token, JsonError> next();

  // The next token without consuming it.
  std::expected<Token, JsonError> peek();

  // Reads and drops one whole value; the next token must start a value
  // (a Key is not a value). Iterative, so any nesting up to the limit is fine.
  std::expected<void, JsonError> skipValue();

  // After the top-level value: only whitespace may follow, else SyntaxError.
  // Called before the value is complete, it reads and checks the rest first.
  std::expected<void, JsonError> finish();

  std::size_t depth() const { return stack_.size(); }
  std::size_t offset() const { return pos_; }

 private:
  enum class Frame : std::uint8_t { InObject, InArray };
  enum class Expect : std::uint8_t {
    Value,          // a value (top level, after ':' or after ',' in an array)
    ValueOrEnd,     // first element of an array, or ']'
    KeyOrEnd,       // first member of an object, or '}'
    Key,            // after ',' in an object
    Colon,          // after a key
    CommaOrEnd,     // after a value inside a container
    Done,           // the top-level value is complete
    Failed,         // an error was returned; every later call returns it again
  };

  std::expected<Token, JsonError> scan();
  std::expected<Token, JsonError> scanToken();
  std::expected<Token, JsonError> scanValue();
  std::expected<Token, JsonError> scanKey();
  std::expected<Token, JsonError> closeContainer(Frame frame);
  std::expected<std::string_view, JsonError> scanString();
  std::expected<std::string_view, JsonError> scanEscapedString(const char* begin, const char* p);
  std::expected<std::string_view, JsonError> scanNumber();
  std::expected<Token, JsonError> scanLiteral(std::string_view word, TokenKind kind);
  std::unexpected<JsonError> fail(JsonError error);
  void skipWhitespace();
  void afterValue();

  std::string_view input_;
  std::size_t valueLimit_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  Expect expect_ = Expect::Value;
  JsonError error_ = JsonError::SyntaxError;  // meaningful once expect_ is Failed
  std::string scratch_;  // unescaped text of the last string that held escapes
  bool havePeeked_ = false;
  std::expected<Token, JsonError> peeked_{Token{}};
};

}  // namespace orvex::json
