/*
 * Table-driven tests of the stored-value rules. Integers come from numbers or quoted text, with
 * signs, leading zeros, single inner underscores and whole-valued float forms, and the range is
 * checked per width. Texts come from strings or byte arrays.
 */
#include "divida/core/record_reader.h"

#include <gtest/gtest.h>

namespace orvex::divida {
namespace {

template <typename T>
Result<T> readFrom(std::string_view json) {
  // The tokenizer limit of 1 << 20 is far above any case here.
  json::Tokenizer tokens(json, 1 << 20);
  return readInteger<T>(tokens);
}

TEST(IntegerRules, UnsignedSixtyFourBitTable) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> value;
    // Read only when value is empty; a failing case must name its own error rather than rely on
    // this default.
    Error error = Error::Unexpected;
  };
  // For an unsigned type, negative text is Overflow rather than a syntax error, except a zero such
  // as "-00". Text with '.', 'e' or exactly "-0" takes the quadruple-precision float path, which
  // reaches exactly the 64-bit maximum.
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
      ASSERT_TRUE(r) << c.json << " " << errorName(r.error());
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      // The streamed message, and so *r, is evaluated only when the assertion fails, that is, when
      // r holds a value.
      ASSERT_FALSE(r) << c.json << " gave " << *r;
      // Errors are compared by name so that a mismatch prints readable names.
      EXPECT_EQ(errorName(r.error()), errorName(c.error)) << c.json;
    }
  }
}

TEST(IntegerRules, WidthsAndSigns) {
  // Signed types reach their exact minimum, and an underscore is still accepted after a minus
  // sign.
  EXPECT_EQ(*readFrom<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(readFrom<std::int64_t>("-9223372036854775809").error(), Error::Overflow);
  EXPECT_EQ(*readFrom<std::int64_t>("\"-4_2\""), -42);
  EXPECT_EQ(*readFrom<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(readFrom<std::uint32_t>("4294967296").error(), Error::Overflow);
  EXPECT_EQ(*readFrom<std::uint8_t>("255"), 255);
  EXPECT_EQ(readFrom<std::uint8_t>("256").error(), Error::Overflow);
  // With radix 16, parseIntegerText accepts mixed-case hex digits and an underscore. Nine
  // significant hex digits exceed 32 bits.
  EXPECT_EQ(*parseIntegerText<std::uint32_t>("cBf4_3926", 16), 0xcbf43926u);
  EXPECT_EQ(parseIntegerText<std::uint32_t>("1cbf43926", 16).error(), Error::Overflow);
  EXPECT_EQ(parseIntegerText<std::uint32_t>("cbf4392g", 16).error(), Error::InvalidCharacter);
}

TEST(TextRules, StringOrByteArray) {
  auto read = [](std::string_view json) {
    json::Tokenizer tokens(json, 1 << 20);
    return readText(tokens);
  };
  EXPECT_EQ(*read("\"h\\u0069\""), "hi");
  // Array elements follow the integer rules, so a quoted "104" is accepted. Values outside 0..255
  // give Overflow, and a nested array gives UnexpectedToken.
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

}  // namespace
}  // namespace orvex::divida
