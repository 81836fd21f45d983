/*
 * Checks the decimal reader by table. The cases cover accepted forms with sign and underscores,
 * the exact 64-bit edges on both sides, malformed text, and caller ranges narrower than the type.
 */
#include "zuza/core/decimal.h"

#include <gtest/gtest.h>

namespace orvex::zuza {
namespace {

// One signed parse: the text, the range passed to the reader, and the value or error it must
// return.
struct SignedCase {
  const char* text;
  int64_t min;
  int64_t max;
  Result<int64_t> expected;
};

TEST(DecimalTest, SignedForms) {
  // "99999999999999999999999" is Overflow because every character is a digit, while " 1", "1\r"
  // and "0x10" are InvalidCharacter. The last two rows narrow the range to int32, where 2147483648
  // overflows but -2147483648 fits.
  const SignedCase cases[] = {
      {"86400", INT64_MIN, INT64_MAX, 86400},
      {"86_400", INT64_MIN, INT64_MAX, 86400},
      {"1__0", INT64_MIN, INT64_MAX, 10},
      {"+7", INT64_MIN, INT64_MAX, 7},
      {"-5", INT64_MIN, INT64_MAX, -5},
      {"-0", INT64_MIN, INT64_MAX, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, fail(Error::Overflow)},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, fail(Error::Overflow)},
      {"_1", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"1_", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"+_1", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"-", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {" 1", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"1\r", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"0x10", INT64_MIN, INT64_MAX, fail(Error::InvalidCharacter)},
      {"2147483648", INT32_MIN, INT32_MAX, fail(Error::Overflow)},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSignedDecimal(c.text, c.min, c.max), c.expected) << c.text;
  }
}

TEST(DecimalTest, UnsignedForms) {
  const std::pair<const char*, Result<uint64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+65535", 65535},
      {"65_535", 65535},
      {"65536", fail(Error::Overflow)},
      {"-1", fail(Error::Overflow)},
      {"abc", fail(Error::InvalidCharacter)},
      {"", fail(Error::InvalidCharacter)},
  };
  // Every case here uses 65535 as the ceiling, so "65536" overflows and "-1" fails as Overflow
  // rather than as a bad character.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseUnsignedDecimal(text, 65535), expected) << text;
  // The full unsigned range is checked at its exact edge, where one past UINT64_MAX overflows.
  EXPECT_EQ(parseUnsignedDecimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parseUnsignedDecimal("18446744073709551616", UINT64_MAX), fail(Error::Overflow));
}

}  // namespace
}  // namespace orvex::zuza
