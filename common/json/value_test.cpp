/*
 * Tests the JSON value tree end to end: text is parsed, serialised back, and compared both as
 * strings and as trees. The cases cover round trips of every kind, parse errors passed up from the
 * tokenizer, sorted key output, slash escaping, values built in code, refusal of duplicate keys,
 * the nesting limit and equality. Most checks go through roundTrip, so one expected string covers
 * both a success and an error.
 */
#include "common/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/json/last_member.h"
#include "common/json/tokenizer.h"

namespace orvex::json {
namespace {

// Turns a failed parse into "error " plus the error's name, so a single string comparison checks
// the output of a good input and the error of a bad one.
std::string roundTrip(std::string_view text, SerializeOptions options = {}) {
  auto tree = parse(text);
  if (!tree) return "error " + std::string(jsonErrorName(tree.error()));
  return serialize(*tree, options);
}

struct RoundTripCase {
  std::string_view input;
  std::string_view compact;
};

const RoundTripCase kRoundTrips[] = {
    {"null", "null"},
    {" true ", "true"},
    {"false", "false"},
    {"\"\"", "\"\""},
    {"-0.50e+01", "-0.50e+01"},  // number texts are kept as written
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    {"[ ]", "[]"},
    {"{ }", "{}"},
    {"[1, [2, [3, []]], {}]", "[1,[2,[3,[]]],{}]"},
    {R"( { "b" : 1 , "a" : [ true , null ] , "c" : { } } )", R"({"b":1,"a":[true,null],"c":{}})"},
    {R"({"z":{"y":{"x":"deep"}}})", R"({"z":{"y":{"x":"deep"}}})"},
    // Escapes come back in the writer's form.
    {R"(["\u0041\/\u001F\u00e9\b"])", "[\"A/\\u001f\xc3\xa9\\b\"]"},
    {R"({"\u0061\n":"\ud83d\ude00"})", "{\"a\\n\":\"\xf0\x9f\x98\x80\"}"},
    // A lone escaped surrogate goes back out as its escape.
    {R"(["\ud800", "x\uDFFFy", "\ud800\ud83d\ude00"])",
     "[\"\\ud800\",\"x\\udfffy\",\"\\ud800\xf0\x9f\x98\x80\"]"},
    {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // repeated keys are kept unless refused
};

TEST(ValueRoundTrip, ParseThenSerializeIsCompact) {
  for (const auto& c : kRoundTrips) {
    // Checks the exact compact text, then checks that the compact text parses to a tree equal to
    // the first. Equality counts member order and raw number text.
    EXPECT_EQ(roundTrip(c.input), c.compact) << "input " << c.input;
    // And the compact form reads back to the same tree.
    auto first = parse(c.input);
    auto second = parse(c.compact);
    ASSERT_TRUE(first.has_value() && second.has_value()) << c.input;
    EXPECT_EQ(*first, *second) << c.input;
  }
}

TEST(ValueRoundTrip, ParseErrorsComeFromTheTokenizer) {
  EXPECT_EQ(roundTrip("[1,]"), "error SyntaxError");
  EXPECT_EQ(roundTrip("{\"a\":"), "error UnexpectedEndOfInput");
  EXPECT_EQ(roundTrip("[1] x"), "error SyntaxError");
  // A string holding a byte that is not valid UTF-8 is refused as a SyntaxError.
  EXPECT_EQ(roundTrip("\"a\xff\""), "error SyntaxError");
  // The limit is inclusive: with valueLimit 3, a 4-byte string fails and a 3-byte string passes.
  auto tooLong = parse(R"(["abcd"])", {.valueLimit = 3});
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), JsonError::ValueTooLong);
  EXPECT_TRUE(parse(R"(["abc"])", {.valueLimit = 3}).has_value());
}

TEST(ValueSerialize, SortedKeysUseByteOrderAtEveryLevel) {
  const std::string doc =
      "{\"b\":1,\"a\":{\"y\":[{\"d\":0,\"c\":0}],\"x\":0},\"B\":2,\"ab\":3,\"\xc3\xa9\":4,"
      "\"z\":5,\"\":6,\"a\\u0000\":7}";
  EXPECT_EQ(roundTrip(doc, {.keyOrder = KeyOrder::Sorted}),
            "{\"\":6,\"B\":2,\"a\":{\"x\":0,\"y\":[{\"c\":0,\"d\":0}]},\"a\\u0000\":7,\"ab\":3,"
            "\"b\":1,\"z\":5,\"\xc3\xa9\":4}");
  // Insertion order is untouched by default.
  EXPECT_EQ(roundTrip(doc), serialize(parse(doc).value()));
  EXPECT_EQ(roundTrip(R"({"b":1,"a":2})"), R"({"b":1,"a":2})");
  // Equal keys keep their relative order.
  EXPECT_EQ(roundTrip(R"({"b":1,"a":2,"b":0,"a":1})", {.keyOrder = KeyOrder::Sorted}),
            R"({"a":2,"a":1,"b":1,"b":0})");
}

TEST(ValueSerialize, EscapeSlashOption) {
  const Value v = Value::array({Value::string("a/b//"), Value::object({{"k/", Value::string("/")}})});
  EXPECT_EQ(serialize(v), R"(["a/b//",{"k/":"/"}])");
  // With escapeSlash, every slash is escaped, in keys as well as in values.
  EXPECT_EQ(serialize(v, {.escapeSlash = true}), R"(["a\/b\/\/",{"k\/":"\/"}])");
  // Combined with other escapes and with a lone surrogate.
  EXPECT_EQ(serialize(Value::string("\n/\xed\xa0\x80/"), {.escapeSlash = true}),
            R"("\n\/\ud800\/")");
}

TEST(ValueSerialize, ProgramBuiltValues) {
  Value v = Value::object();
  // The extreme 64-bit values reach their decimal text through to_chars; the widest needs 20
  // digits plus a sign.
  v.set("n", Value::integer(std::numeric_limits<std::int64_t>::min()));
  v.set("u", Value::uinteger(std::numeric_limits<std::uint64_t>::max()));
  v.set("f", Value::number("1.5e-3"));
  v.set("list", Value::array());
  // Replacing a member keeps its position, so "n" is still written first.
  v.set("n", Value::boolean(true));  // replaces in place
  Value list = Value::array();
  list.push(Value());
  list.push(Value::string("h\xff"));  // not UTF-8: written as a string of its bytes
  v.set("list", std::move(list));
  EXPECT_EQ(serialize(v),
            "{\"n\":true,\"u\":18446744073709551615,\"f\":1.5e-3,\"list\":[null,\"h\xff\"]}");
  ASSERT_NE(v.find("u"), nullptr);
  EXPECT_EQ(v.find("u")->numberText(), "18446744073709551615");
  EXPECT_EQ(v.find("missing"), nullptr);
  // find on a non-object gives nullptr instead of aborting the way asObject would.
  EXPECT_EQ(Value::string("x").find("x"), nullptr);
}

TEST(ValueParse, DuplicateKeysRefusedOnRequest) {
  const ParseOptions refuse{.rejectDuplicateKeys = true};
  struct Case {
    std::string_view doc;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"\u0061":2})", false},  // equal after unescaping
      {R"({"a":{"a":{"a":1}}})", true},  // the same name in different objects
      {R"([{"a":1},{"a":1}])", true},
      {R"({"x":[{"k":1,"j":2,"k":3}]})", false},
      {R"({"a":1,"A":2,"a ":3})", true},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.doc, refuse);
    EXPECT_EQ(tree.has_value(), c.accepted) << c.doc;
    if (!c.accepted) {
      EXPECT_EQ(tree.error(), JsonError::SyntaxError) << c.doc;
      EXPECT_TRUE(parse(c.doc).has_value()) << c.doc;  // allowed by default
    }
  }
  // A large object with one repeat at its end.
  std::string big = "{";
  for (int i = 0; i < 5000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(big + "\"last\":0}", refuse).has_value());
  // The repeat of k17 is found only after 5000 distinct keys have gone into the set.
  EXPECT_FALSE(parse(big + "\"k17\":0}", refuse).has_value());

  auto kept = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->asObject().size(), 2u);
  EXPECT_EQ(kept->find("a")->numberText(), "1");  // find gives the first
  // By these expectations, lastMember gives the later duplicate, and nullptr for a missing name or
  // a non-object.
  EXPECT_EQ(lastMember(*kept, "a")->numberText(), "2");
  EXPECT_EQ(lastMember(*kept, "b"), nullptr);
  EXPECT_EQ(lastMember(Value::string("a"), "a"), nullptr);
}

TEST(ValueParse, NestingLimitAndDeepTrees) {
  auto nestedArrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Exactly kMaxNesting levels parse, serialise to the same text and compare equal.
  auto deepest = parse(nestedArrays(kMaxNesting));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(serialize(*deepest), nestedArrays(kMaxNesting));
  EXPECT_EQ(*deepest, parse(nestedArrays(kMaxNesting)).value());

  // One level deeper than kMaxNesting is a SyntaxError.
  auto tooDeep = parse(nestedArrays(kMaxNesting + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error(), JsonError::SyntaxError);
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());

  std::string objects;
  for (std::size_t i = 0; i < kMaxNesting; ++i) objects += "{\"k\":";
  objects += "0" + std::string(kMaxNesting, '}');
  auto deepObjects = parse(objects);
  ASSERT_TRUE(deepObjects.has_value());
  // Each object has a single key, so sorting leaves the text unchanged; this runs the sorted path
  // at full depth.
  EXPECT_EQ(serialize(*deepObjects, {.keyOrder = KeyOrder::Sorted}), objects);
  // Leaving scope destroys both 512-level trees.
}

TEST(ValueEquality, KindsOrderAndNumberTexts) {
  EXPECT_EQ(parse("[1,{\"a\":null}]").value(), parse("[ 1 , { \"a\" : null } ]").value());
  // Numbers compare by their raw text, so 1 and 1.0 differ.
  EXPECT_NE(parse("[1]").value(), parse("[1.0]").value());  // raw texts differ
  // Equality counts member order, so the same members in another order differ.
  EXPECT_NE(parse(R"({"a":1,"b":2})").value(), parse(R"({"b":2,"a":1})").value());
  EXPECT_NE(parse("[1,2]").value(), parse("[1]").value());
  EXPECT_NE(parse("[[1]]").value(), parse("[[2]]").value());
  EXPECT_NE(parse("\"1\"").value(), parse("1").value());
  EXPECT_NE(parse("true").value(), parse("false").value());
  EXPECT_EQ(Value(), parse("null").value());
  // integer(-3) stores the text "-3", which matches the parsed number exactly.
  EXPECT_EQ(Value::integer(-3), parse("-3").value());
}

}  // namespace
}  // namespace orvex::json
