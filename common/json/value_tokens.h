// A pull stream of tokens over a parsed Value tree, so that code written
// against the Tokenizer's interface reads a tree that is already in memory
// without rendering it back to text first.
//
// For a tree that parse() made, the tokens, their texts and the errors are
// those a Tokenizer with the same value limit gives over serialize(tree): a
// string, key or number over the limit is ValueTooLong when it is reached,
// a tree nested deeper than kMaxNesting is a SyntaxError there, and the first
// error is final. Repeated member names are given as often as the tree has
// them.
//
// Not thread-safe. Token texts point into the tree, which must outlive the
// stream and stay unchanged while it is read.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <vector>

#include "common/json/json_error.h"
#include "common/json/tokenizer.h"
#include "common/json/value.h"

namespace orvex::json {

class ValueTokens {
 public:
  // `valueLimit` bounds each string, key and number in bytes.
  ValueTokens(const Value& root, std::size_t valueLimit);

  std::expected<Token, JsonError> next();
  std::expected<Token, JsonError> peek();
  std::expected<void, JsonError> skipValue();

 private:
  struct Frame {
    const Value* container;
    std::size_t index;      // the next element, or the next member
    bool memberValueNext;   // an object's key has been given, its value not yet
  };

  std::expected<Token, JsonError> scan();
  std::expected<Token, JsonError> open(const Value& value);
  std::expected<Token, JsonError> bounded(TokenKind kind, const std::string& text);
  std::unexpected<JsonError> fail(JsonError error);

  const Value* root_;
  std::size_t valueLimit_;
  std::vector<Frame> stack_;
  bool started_ = false;
  bool failed_ = false;
  JsonError error_ = JsonError::SyntaxError;  // meaningful once failed_
  bool havePeeked_ = false;
  std::expected<Token, JsonError> peeked_{Token{}};
};

// What the record reader pulls its tokens from: a Tokenizer over text, or a
// ValueTokens over a parsed tree.
template <typename S>
concept TokenSource = requires(S& source) {
  { source.next() } -> std::same_as<std::expected<Token, JsonError>>;
  { source.peek() } -> std::same_as<std::expected<Token, JsonError>>;
  { source.skipValue() } -> std::same_as<std::expected<void, JsonError>>;
};

static_assert(TokenSource<Tokenizer> && TokenSource<ValueTokens>);

}  // namespace orvex::json
