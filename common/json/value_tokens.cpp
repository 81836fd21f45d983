/*
 * Walks a Value tree with an explicit stack of Frames and yields one token for each scan. next and
 * peek share a one-token lookahead buffer, which holds an error as readily as a token. fail
 * latches the first error, so every later call repeats it. skipValue is built on next, so a value
 * that was peeked is consumed first.
 */
#include "common/json/value_tokens.h"

#include <new>

namespace orvex::json {

ValueTokens::ValueTokens(const Value& root, std::size_t valueLimit) : root_(&root), valueLimit_(valueLimit) {}

// A buffered peek, token or error, is handed out before anything new is scanned.
std::expected<Token, JsonError> ValueTokens::next() {
  if (havePeeked_) {
    havePeeked_ = false;
    return peeked_;
  }
  return scan();
}

// Repeated peeks return the same cached result until next takes it.
std::expected<Token, JsonError> ValueTokens::peek() {
  if (!havePeeked_) {
    peeked_ = scan();
    havePeeked_ = true;
  }
  return peeked_;
}

// The same walk as the Tokenizer's: a value must start here, and every
// container opened inside it is closed before it returns.
std::expected<void, JsonError> ValueTokens::skipValue() {
  auto first = next();
  if (!first) return std::unexpected(first.error());
  // The first token decides the case: a scalar is the whole value; a key, an end token or End
  // means no value starts here.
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
      return fail(JsonError::SyntaxError);
  }
  // Counts containers still open; only brackets change the count. Any error from next ends the
  // skip at once.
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

std::unexpected<JsonError> ValueTokens::fail(JsonError error) {
  // Latching the error makes every later scan return it, as the header requires.
  failed_ = true;
  error_ = error;
  return std::unexpected(error);
}

std::expected<Token, JsonError> ValueTokens::scan() {
  if (failed_) return std::unexpected(error_);
  // The first scan gives the token of the root itself.
  if (!started_) {
    started_ = true;
    try {
      return open(*root_);
    } catch (const std::bad_alloc&) {
      return fail(JsonError::OutOfMemory);
    }
  }
  // Once the root has closed, or when the root is a scalar, every later scan gives End.
  if (stack_.empty()) return Token{TokenKind::End, {}};
  Frame& top = stack_.back();
  if (top.container->kind() == Value::Kind::Array) {
    const Array& items = top.container->asArray();
    if (top.index == items.size()) {
      stack_.pop_back();
      return Token{TokenKind::EndArray, {}};
    }
    // The index moves on before open, so when open pushes a frame for a nested container, scanning
    // this array picks up after that element.
    const Value& item = items[top.index++];
    try {
      return open(item);
    } catch (const std::bad_alloc&) {
      return fail(JsonError::OutOfMemory);
    }
  }
  const Object& members = top.container->asObject();
  // Each member takes two scans, the key and then its value; memberValueNext records which one
  // comes next.
  if (top.memberValueNext) {
    top.memberValueNext = false;
    const Value& value = members[top.index++].second;
    try {
      return open(value);
    } catch (const std::bad_alloc&) {
      return fail(JsonError::OutOfMemory);
    }
  }
  if (top.index == members.size()) {
    stack_.pop_back();
    return Token{TokenKind::EndObject, {}};
  }
  top.memberValueNext = true;
  return bounded(TokenKind::Key, members[top.index].first);
}

// The token that starts `value`; a container is entered (may throw
// std::bad_alloc as the stack grows).
std::expected<Token, JsonError> ValueTokens::open(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return Token{TokenKind::Null, {}};
    case Value::Kind::Bool:
      return Token{value.asBool() ? TokenKind::True : TokenKind::False, {}};
    case Value::Kind::Number:
      return bounded(TokenKind::Number, value.numberText());
    case Value::Kind::String:
      return bounded(TokenKind::String, value.asString());
    case Value::Kind::Array:
    case Value::Kind::Object: {
      // The depth is checked before the push. The root container is depth 1, so kMaxNesting levels
      // pass and one more is a SyntaxError.
      if (stack_.size() >= kMaxNesting) return fail(JsonError::SyntaxError);
      stack_.push_back(Frame{&value, 0, false});
      return Token{value.kind() == Value::Kind::Array ? TokenKind::BeginArray : TokenKind::BeginObject, {}};
    }
  }
  return fail(JsonError::SyntaxError);
}

std::expected<Token, JsonError> ValueTokens::bounded(TokenKind kind, const std::string& text) {
  // The limit is inclusive: text of exactly valueLimit bytes passes.
  if (text.size() > valueLimit_) return fail(JsonError::ValueTooLong);
  return Token{kind, text};
}

}  // namespace orvex::json
