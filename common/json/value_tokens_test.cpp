#include "common/json/value_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "common/json/value.h"

namespace orvex::json {
namespace {
namespace value_tokens_test {

std::string_view kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::BeginObject: return "{";
    case TokenKind::EndObject: return "}";
    case TokenKind::BeginArray: return "[";
    case TokenKind::EndArray: return "]";
    case TokenKind::Key: return "key";
    case TokenKind::String: return "string";
    case TokenKind::Number: return "number";
    case TokenKind::True: return "true";
    case TokenKind::False: return "false";
    case TokenKind::Null: return "null";
    case TokenKind::End: return "end";
  }
  return "?";
}

// Everything a reader could observe of a source: each token with its text,
// or the error, for a fixed pattern of calls. A value right after a key is
// skipped when `skipAfterKey` names that key; otherwise every other token is
// peeked before it is taken, so peek and next are both exercised.
template <TokenSource S>
std::string transcript(S& source, std::string_view skipAfterKey) {
  std::string out;
  for (std::size_t i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      auto peeked = source.peek();
      if (!peeked) return out + "peek error " + std::string(jsonErrorName(peeked.error()));
    }
    auto token = source.next();
    if (!token) return out + "error " + std::string(jsonErrorName(token.error()));
    out += kindName(token->kind);
    if (!token->text.empty()) out += "(" + std::string(token->text.substr(0, 16)) + ")";
    out += ' ';
    if (token->kind == TokenKind::End) return out;
    if (token->kind == TokenKind::Key && !skipAfterKey.empty() && token->text == skipAfterKey) {
      auto skipped = source.skipValue();
      if (!skipped) return out + "skip error " + std::string(jsonErrorName(skipped.error()));
      out += "<skipped> ";
    }
  }
  return out + "runaway";
}

std::string fromText(const Value& tree, std::size_t limit, std::string_view skip) {
  const std::string text = serialize(tree);
  Tokenizer tokens(text, limit);
  return transcript(tokens, skip);
}

std::string fromTree(const Value& tree, std::size_t limit, std::string_view skip) {
  ValueTokens tokens(tree, limit);
  return transcript(tokens, skip);
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + "7" + std::string(depth, ']');
}

// A tree gives the tokens, texts and errors its compact text gives.
TEST(ValueTokens, GiveWhatTheTokenizerGivesOverTheTreesText) {
  struct Case {
    std::string json;
    std::size_t limit = 64;
    std::string_view skip = "";
  };
  const Case cases[] = {
      {"null"},
      {"-0.5e+3"},
      {R"("a\"b\u00e9")"},
      {"[]"},
      {"{}"},
      {R"({"a":1,"b":[true,false,null,"x",{"c":{}}],"d":"e"})"},
      {R"({"a":1,"a":"again"})"},  // a repeated name is given twice
      {R"(["\ud800","x\udfffy"])"},  // lone surrogates as the parser keeps them
      {R"({"skip":{"x":[1,[2,{"y":null}]]},"after":3})", 64, "skip"},
      {R"({"skip":5,"after":3})", 64, "skip"},
      // The value limit, on each kind of bounded text, at and past it.
      {R"({"abcd":"efgh","n":1234})", 4},
      {R"({"abcde":1})", 4},
      {R"({"a":"efghi"})", 4},
      {R"({"a":12345})", 4},
      {R"({"a":"\u00e9\u00e9\u00e9"})", 5},  // the limit counts unescaped bytes
      {R"({"skip":["ok","too long"],"after":1})", 4, "skip"},
      {nested(kMaxNesting - 1)},
  };
  for (const Case& c : cases) {
    auto tree = parse(c.json);
    ASSERT_TRUE(tree) << c.json;
    EXPECT_EQ(fromTree(*tree, c.limit, c.skip), fromText(*tree, c.limit, c.skip)) << c.json;
  }
}

TEST(ValueTokens, ATreeDeeperThanTheTokenizerTakesFailsAtTheSameToken) {
  Value deep = Value::number("7");
  for (std::size_t i = 0; i <= kMaxNesting; ++i) deep = Value::array({std::move(deep)});
  const std::string got = fromTree(deep, 64, "");
  EXPECT_EQ(got, fromText(deep, 64, ""));
  EXPECT_TRUE(got.ends_with("error SyntaxError")) << got.substr(got.size() - 40);
}

TEST(ValueTokens, TheFirstErrorIsFinal) {
  auto tree = parse(R"(["toolong",1])");
  ASSERT_TRUE(tree);
  ValueTokens tokens(*tree, 3);
  ASSERT_TRUE(tokens.next());
  EXPECT_EQ(tokens.next().error(), JsonError::ValueTooLong);
  EXPECT_EQ(tokens.next().error(), JsonError::ValueTooLong);
  EXPECT_EQ(tokens.skipValue().error(), JsonError::ValueTooLong);
}

TEST(ValueTokens, SkipValueNeedsAValueToStart) {
  auto tree = parse(R"({"a":1})");
  ASSERT_TRUE(tree);
  ValueTokens tokens(*tree, 64);
  ASSERT_TRUE(tokens.next());
  EXPECT_EQ(tokens.skipValue().error(), JsonError::SyntaxError);  // a key is next
}

}  // namespace value_tokens_test
}  // namespace
}  // namespace orvex::json
