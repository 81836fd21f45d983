/*
 * Tests the integer, text and record-object reading rules, then checks that records::toJson and
 * readRecordText undo each other. The integer and object cases are tables, so each row names
 * either the value expected or the error expected, and the loop prints the JSON of any row that
 * goes wrong. Integer and text cases read one value from a Tokenizer and never call finish. Record
 * cases go through readRecordText, so trailing text and the value limit are checked too.
 */
#include "divida/base/record_reader.h"

#include <gtest/gtest.h>

#include "common/records/record_writer.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {
namespace {

// The limit of 1 << 20 bytes is far above any case here. Text after the first value is never
// examined.
template <typename T>
Result<T> readFrom(std::string_view json) {
  json::Tokenizer tokens(json, 1 << 20);
  return readInteger<T>(tokens);
}

TEST(IntegerRules, UnsignedSixtyFourBitTable) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> value;
    // Only read for rows with no value; rows that succeed leave it at Unexpected.
    Error error = Error::Unexpected;
  };
  // Traced paths: "-0" is a Number token, so shortNumber returns magnitude 0 and the result is 0.
  // "\"-0\"" is a String token and is exactly "-0", so it goes to parseFloatFormInteger. The
  // 20-digit maximum is longer than kShortIntegerDigits, so parseIntegerText reads it. "1e99999"
  // becomes infinity in quadruple precision and is reported as Overflow. "\"inf.0\"" contains a
  // dot, so it takes the float path and fails the JSON-number check.
  const Case cases[] = {
      {"42", 42},
      {"\"42\"", 42},
      {"\"+42\"", 42},
      {"\"0042\"", 42},
      {"\"4_2\"", 42},
      {"4.2e1", 42},
      {"42.0", 42},
      {"\"4.2E1\"", 42},
      {"\"-0\"", 0},
      {"\"-00\"", 0},
      {"-0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"\"1.8446744073709551615e19\"", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt, Error::Overflow},
      {"1.8446744073709551616e19", std::nullopt, Error::Overflow},
      {"-1", std::nullopt, Error::Overflow},
      {"\"-5\"", std::nullopt, Error::Overflow},
      {"1e20", std::nullopt, Error::Overflow},
      {"1e99999", std::nullopt, Error::Overflow},
      {"42.5", std::nullopt, Error::InvalidNumber},
      {"\"0x10\"", std::nullopt, Error::InvalidCharacter},
      {"\"1.5_0\"", std::nullopt, Error::InvalidNumber},
      {"\"inf.0\"", std::nullopt, Error::InvalidNumber},
      {"\" 4.0\"", std::nullopt, Error::InvalidNumber},
      {"\"\"", std::nullopt, Error::InvalidCharacter},
      {"\"-\"", std::nullopt, Error::InvalidCharacter},
      {"\"_42\"", std::nullopt, Error::InvalidCharacter},
      {"\"42_\"", std::nullopt, Error::InvalidCharacter},
      {"\"4__2\"", std::nullopt, Error::InvalidCharacter},
      {"\"4a\"", std::nullopt, Error::InvalidCharacter},
      {"\"+-4\"", std::nullopt, Error::InvalidCharacter},
      {"null", std::nullopt, Error::UnexpectedToken},
      {"true", std::nullopt, Error::UnexpectedToken},
      {"[42]", std::nullopt, Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    auto r = readFrom<std::uint64_t>(c.json);
    if (c.value) {
      // gtest streams the message only when the assertion fails, so r.error() is evaluated only on
      // a failed read.
      ASSERT_TRUE(r) << c.json << " " << errorName(r.error());
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      // Likewise *r is evaluated only when a read that should have failed succeeded.
      ASSERT_FALSE(r) << c.json << " gave " << *r;
      EXPECT_EQ(errorName(r.error()), errorName(c.error)) << c.json;
    }
  }
}

// At 19 digits, INT64_MIN is longer than kShortIntegerDigits and is parsed by parseIntegerText,
// not shortNumber.
TEST(IntegerRules, WidthsAndSigns) {
  EXPECT_EQ(*readFrom<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(readFrom<std::int64_t>("-9223372036854775809").error(), Error::Overflow);
  EXPECT_EQ(*readFrom<std::int64_t>("\"-4_2\""), -42);
  EXPECT_EQ(*readFrom<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(readFrom<std::uint32_t>("4294967296").error(), Error::Overflow);
  EXPECT_EQ(*readFrom<std::uint8_t>("255"), 255);
  EXPECT_EQ(readFrom<std::uint8_t>("256").error(), Error::Overflow);
  EXPECT_EQ(*parseIntegerText<std::uint32_t>("cBf4_3926", 16), 0xcbf43926u);
  // Nine hex digits need 33 bits, so they overflow 32.
  EXPECT_EQ(parseIntegerText<std::uint32_t>("1cbf43926", 16).error(), Error::Overflow);
  EXPECT_EQ(parseIntegerText<std::uint32_t>("cbf4392g", 16).error(), Error::InvalidCharacter);
}

// Array elements go through integerFromToken<std::uint8_t>, so "104" as a string is also a byte. A
// nested array fails as UnexpectedToken, and -1 fails as Overflow because the target is unsigned.
TEST(TextRules, StringOrByteArray) {
  auto read = [](std::string_view json) {
    json::Tokenizer tokens(json, 1 << 20);
    return readText(tokens);
  };
  EXPECT_EQ(*read("\"h\\u0069\""), "hi");
  EXPECT_EQ(*read("[104,105]"), "hi");
  EXPECT_EQ(*read("[]"), "");
  EXPECT_EQ(*read("[104,255]"), std::string("h\xff"));
  EXPECT_EQ(*read("[\"104\"]"), "h");
  EXPECT_EQ(read("[256]").error(), Error::Overflow);
  EXPECT_EQ(read("[-1]").error(), Error::Overflow);
  EXPECT_EQ(read("42").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("null").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("[[1]]").error(), Error::UnexpectedToken);
}

// A small record with every kind of field, to show the object rules.
enum class Colour : std::uint8_t { Red, Green, Retry };

}  // namespace
}  // namespace orvex::divida

// Supplies Colour's wire words in declaration order; the test below expects "retry" to read as
// Colour::Retry.
template <>
struct orvex::records::EnumNames<orvex::divida::Colour> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "retry"};
};

namespace orvex::divida {
namespace {

// Only name and colour are required, and count defaults to 7, so a record holding just those two
// keys keeps the other defaults.
struct Sample {
  std::string name;
  Colour colour = Colour::Red;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::vector<std::uint64_t> values;
  bool flag = false;
  static constexpr auto fields() {
    using records::defaulted, records::required;
    return records::FieldTable{required("name", &Sample::name), required("colour", &Sample::colour),
                      defaulted("count", &Sample::count), defaulted("note", &Sample::note),
                      defaulted("values", &Sample::values), defaulted("flag", &Sample::flag)};
  }
  bool operator==(const Sample&) const = default;
};

// Row notes: an unknown key repeated is skipped both times, with no DuplicateField.
// "colour":"blue" fails as InvalidEnumTag before the missing name is noticed. 3 is one past the
// last index, and -1 fails parseIntegerText<std::uint64_t>. "count":null is refused because count
// is an integer, not an optional. "values" takes each integer form inside the array.
TEST(RecordRules, ObjectTable) {
  struct Case {
    const char* json;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {R"({"name":"a","colour":"red"})", std::nullopt},
      {R"({"colour":0,"name":"a"})", std::nullopt},
      {R"({"name":"a","colour":"2"})", std::nullopt},
      {R"({"n\u0061me":"a","colour":"red"})", std::nullopt},
      {R"({"name":"a","colour":"red","extra":[{"x":[1,{}]}],"extra":null})", std::nullopt},
      {R"({"name":"a","colour":"red","extra":[1,]})", Error::SyntaxError},
      {R"({"name":"a","name":"a","colour":"red"})", Error::DuplicateField},
      {R"({"colour":"red"})", Error::MissingField},
      {R"({"colour":"blue"})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":"Red"})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":"retry "})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":2.0})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":"9.0"})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":3})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":-1})", Error::InvalidEnumTag},
      {R"({"name":"a","colour":true})", Error::UnexpectedToken},
      {R"({"name":"a","colour":"red","count":null})", Error::UnexpectedToken},
      {R"({"name":"a","colour":"red","note":null})", std::nullopt},
      {R"({"name":null,"colour":"red"})", Error::UnexpectedToken},
      {R"({"name":"a","colour":"red","values":"1"})", Error::UnexpectedToken},
      {R"({"name":"a","colour":"red","values":[1,"2",3e0]})", std::nullopt},
      {R"({"name":"a","colour":"red","flag":1})", Error::UnexpectedToken},
      {R"([])", Error::UnexpectedToken},
      {R"(null)", Error::UnexpectedToken},
      {R"({"name":"a","colour":"red"} x)", Error::SyntaxError},
      {R"({"name":"a","colour":"red")", Error::UnexpectedEndOfInput},
  };
  for (const auto& c : cases) {
    auto r = readRecordText<Sample>(c.json, kRequestValueLimit);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(errorName(r.error()), errorName(*c.error)) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << " " << errorName(r.error());
    }
  }
  // "retry" reads as the third member, while count and note keep their defaults.
  auto withDefaults = readRecordText<Sample>(R"({"name":"a","colour":"retry"})", kRequestValueLimit);
  ASSERT_TRUE(withDefaults);
  EXPECT_EQ(withDefaults->colour, Colour::Retry);
  EXPECT_EQ(withDefaults->count, 7u);
  EXPECT_FALSE(withDefaults->note);
  // A value error is reported before a missing key.
  EXPECT_EQ(readRecordText<Sample>(R"({"count":-1})", kRequestValueLimit).error(), Error::Overflow);
  // The value limit counts bytes after unescaping, keys included.
  EXPECT_TRUE(readRecordText<Sample>(R"({"name":"\u0041BCDEF","colour":0})", 6));
  EXPECT_EQ(readRecordText<Sample>(R"({"name":"ABCDEFG","colour":0})", 6).error(), Error::ValueTooLong);
}

// Each field is set to an edge value (type maxima and minima, an empty string, control and high
// bytes), then read back. The limit is the text's own length, which no single value can exceed.
TEST(RecordRules, WriterAndReaderAreInverses) {
  divida::Run run;
  run.id = "11111111-1111-4111-8111-111111111111";
  run.taskId = std::string("t\xff\x01\"\n", 5);
  run.workspaceId = "w";
  run.attempt = 4294967295u;
  run.generation = 18446744073709551615ULL;
  run.state = RunState::Lost;
  run.parentRunId = "";
  run.continuationKind = ContinuationKind::HumanInput;
  run.orchestrationAuthority = OrchestrationAuthority{};
  run.orchestrationAuthority->workflowGrants.push_back(WorkflowGrant{});
  run.orchestrationAuthority->readableArtifactIds = {"a", std::string("\xc0\x80")};
  run.createdAtMs = INT64_MIN;
  run.finishedAtMs = -1;
  const std::string text = records::toJson(run);
  auto back = readRecordText<divida::Run>(text, text.size());
  ASSERT_TRUE(back) << errorName(back.error()) << " " << text;
  EXPECT_TRUE(*back == run);
  // Writing the record that was read back gives the same text byte for byte.
  EXPECT_EQ(records::toJson(*back), text);

  // A default-constructed Run must also survive the same round trip.
  divida::Run empty;
  const std::string emptyText = records::toJson(empty);
  auto emptyBack = readRecordText<divida::Run>(emptyText, emptyText.size());
  ASSERT_TRUE(emptyBack);
  EXPECT_TRUE(*emptyBack == empty);
}

}  // namespace
}  // namespace orvex::divida
