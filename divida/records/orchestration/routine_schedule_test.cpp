/*
 * Checks the schedule grammar case by case, the inclusive length bound, that parsed fields point
 * into the caller's buffer, each field's range ends, and the jitter rule. The jitter test writes
 * its vectors hex-encoded into a Python script and runs it through runPython. It then compares
 * each printed value, in vector order, with routineScheduleJitter for the same inputs.
 */
#include "divida/records/orchestration/routine_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/python_oracle.h"

namespace orvex::divida {
namespace {

// One expression and whether parseScheduleExpression should accept it.
struct ExpressionCase {
  std::string expression;
  bool valid;
};

TEST(ScheduleExpression, AcceptsAndRefusesByTheGrammar) {
  // Refusals are grouped by the rule that decides them. Several entries sit just past a boundary,
  // such as minute 60, month 13 and step 256, while the accepted ones show the widest forms still
  // allowed.
  const std::vector<ExpressionCase> cases = {
      // Accepted forms.
      {"* * * * *", true},
      {"0 9 * * 1-5", true},
      {"0 0 1 * 1", true},
      {"0 0 */2 * 1", true},
      {"0 0 30 2 *", true},  // valid even though it never matches
      {"0 0 29 2 *", true},
      {"*/15 * * * *", true},
      {"10-50/5 * * * *", true},
      {"1_5 * * * *", true},
      {"1__5 * * * *", true},  // separators are ignored wherever they stand inside
      {"*/100 * * * *", true},
      {"*/255 * * * *", true},  // a step is bounded by 8 bits, not by the field
      {"00 09 * * *", true},
      {"00000000059 * * * *", true},  // leading zeros never pass 255 while accumulating
      {"0\t12 * * *", true},
      {"  \t0 9 * * 1-5\t ", true},
      {"0   9\t\t*  * 1-5", true},
      {"1,2,3 * * * *", true},
      {"1-2,*/7,9 * * * *", true},
      {"59-59 23 31 12 6", true},
      {"0-59 0-23 1-31 1-12 0-6", true},
      // Length.
      {"", false},
      {" ", false},
      {"\t \t", false},
      // Field count.
      {"* * * *", false},
      {"* * * * * *", false},
      // Values outside a field's range.
      {"60 * * * *", false},
      {"* 24 * * *", false},
      {"* * 0 * *", false},
      {"* * 32 * *", false},
      {"* * * 0 *", false},
      {"* * * 13 *", false},
      {"* * * * 7", false},
      {"0-60 * * * *", false},
      {"* * 0-5 * *", false},
      // Steps.
      {"5/2 * * * *", false},
      {"*/0 * * * *", false},
      {"1-5/0 * * * *", false},
      {"*/ * * * *", false},
      {"*/256 * * * *", false},
      {"/5 * * * *", false},
      // Empty items.
      {"1,,2 * * * *", false},
      {"1, * * * *", false},
      {",1 * * * *", false},
      {", * * * *", false},
      // Ranges.
      {"10-5 * * * *", false},
      {"-5 * * * *", false},
      {"5- * * * *", false},
      // Underscores.
      {"_1 * * * *", false},
      {"1_ * * * *", false},
      {"_ * * * *", false},
      // Malformed items.
      {"1-2-3 * * * *", false},
      {"*/2/3 * * * *", false},
      {"*-5 * * * *", false},
      {"** * * * *", false},
      {"*5 * * * *", false},
      {"+1 * * * *", false},
      {"a * * * *", false},
      {"1\n * * * *", false},
      {"* * * * 1\n", false},
      {"* * * * MON", false},
      {"\v* * * * *", false},  // only blank and tab separate fields
      // Numbers that do not fit in 8 bits.
      {"300 * * * *", false},
      {"2550 * * * *", false},
      {"*/999999999999 * * * *", false},
  };
  for (const ExpressionCase& c : cases) {
    // The expression is printed between quotes so leading, trailing and tab separators show in a
    // failure message.
    EXPECT_EQ(parseScheduleExpression(c.expression).has_value(), c.valid) << '"' << c.expression << '"';
  }
}

TEST(ScheduleExpression, LengthBoundIsInclusive) {
  // Padding with blanks reaches exactly kMaxScheduleExpressionBytes (256) while still splitting
  // into five fields, since trailing blanks are separators. One more blank makes 257 bytes,
  // refused by the length check alone.
  std::string longest = "* * * * *";
  longest.resize(kMaxScheduleExpressionBytes, ' ');
  EXPECT_TRUE(parseScheduleExpression(longest).has_value());
  longest.push_back(' ');
  EXPECT_FALSE(parseScheduleExpression(longest).has_value());
}

TEST(ScheduleExpression, FieldsAreViewsIntoTheExpression) {
  // The fields are wrapped in mixed tabs and repeated blanks. The pointer checks show each view
  // lies within expression's buffer, which is why the expression must outlive the parse result.
  const std::string expression = "\t 0 \t9  */2 1,3 1-5 ";
  const std::optional<ScheduleFields> parsed = parseScheduleExpression(expression);
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::string> expected = {"0", "9", "*/2", "1,3", "1-5"};
  for (std::size_t f = 0; f < kScheduleFieldCount; ++f) {
    EXPECT_EQ(parsed->fields[f], expected[f]);
    EXPECT_GE(parsed->fields[f].data(), expression.data());
    EXPECT_LE(parsed->fields[f].data() + parsed->fields[f].size(), expression.data() + expression.size());
  }
}

// Each field's range is checked on its own bounds, at both ends.
TEST(ScheduleField, BoundsOfEveryField) {
  // For every field, its minimum and maximum pass alone and as a full range, while maximum + 1
  // fails alone and as a range end.
  for (std::size_t f = 0; f < kScheduleFieldCount; ++f) {
    const int lo = kScheduleFieldRanges[f].minimum;
    const int hi = kScheduleFieldRanges[f].maximum;
    const auto check = [&](const std::string& text, bool valid) {
      EXPECT_EQ(parseScheduleField(text, kScheduleFieldRanges[f].minimum, kScheduleFieldRanges[f].maximum), valid)
          << "field " << f << " text \"" << text << '"';
    };
    check(std::to_string(lo), true);
    check(std::to_string(hi), true);
    check(std::to_string(hi + 1), false);
    check(std::to_string(lo) + "-" + std::to_string(hi), true);
    check(std::to_string(lo) + "-" + std::to_string(hi + 1), false);
    // Only fields starting above 0 get the below-minimum checks; for the others lo - 1 would be
    // -1, a different text altogether.
    if (lo > 0) {
      check(std::to_string(lo - 1), false);
      check(std::to_string(lo - 1) + "-" + std::to_string(hi), false);
    }
  }
}

TEST(ScheduleField, DirectCallsWithBytesTheSplitterWouldRemove) {
  // parseScheduleField is called without the splitter, so a blank or tab reaches the digit check
  // and is refused. With the range 0..255, 255 passes and 256 fails by the 8-bit rule rather than
  // by the range.
  EXPECT_FALSE(parseScheduleField("", 0, 59));
  EXPECT_FALSE(parseScheduleField(" 1", 0, 59));
  EXPECT_FALSE(parseScheduleField("1\t", 0, 59));
  EXPECT_TRUE(parseScheduleField("255", 0, 255));
  EXPECT_FALSE(parseScheduleField("256", 0, 255));
}

// One jitter input: routine key, expression and maximum jitter seconds.
struct JitterVector {
  std::string key;
  std::string expression;
  std::uint32_t maximum;
};

// Hex keeps arbitrary bytes, such as the UTF-8 key and the tab in the vectors, out of Python
// string quoting; the script turns them back into bytes with bytes.fromhex.
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The expected values come from the rule written independently in Python:
// SHA-256 over the domain text, the key and the expression, the first four
// digest bytes big-endian, modulo (maximum + 1).
TEST(RoutineScheduleJitter, MatchesAnIndependentComputationOfTheRule) {
  // The vectors cover maximums 1, 59 and 4294967295 (where the modulus is 2^32), an empty key and
  // expression, a leading tab and a key with non-ASCII bytes.
  const std::vector<JitterVector> vectors = {
      {"11111111-2222-4333-8444-555555555555", "*/15 * * * *", 59},
      {"11111111-2222-4333-8444-555555555555", "0 9 * * 1-5", 30},
      {"11111111-2222-4333-8444-555555555555", "0 9 * * 1-5", 59},
      {"11111111-2222-4333-8444-555555555555", "0 9 * * 1-5", 1},
      {"0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b", "*/15 * * * *", 59},
      {"0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b", "* * * * *", 7},
      {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "0 0 1 * 1", 45},
      {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "0 0 1 * 1", 4294967295u},
      {"", "", 59},
      {"k\xc3\xa9y", "\t* * * * *", 13},
  };
  // The assert checks that the Python copy of the domain text has the 33 bytes of
  // kRoutineScheduleJitterDomain.
  std::string script =
      "import hashlib\n"
      "domain = b'divida-routine-schedule-jitter-v1'\n"
      "assert len(domain) == 33\n"
      "vectors = [\n";
  for (const JitterVector& v : vectors) {
    script += "  ('" + hexOf(v.key) + "', '" + hexOf(v.expression) + "', " + std::to_string(v.maximum) + "),\n";
  }
  // The script mirrors the rule: 0 for a zero maximum, else the first four digest bytes big-endian
  // modulo maximum + 1, one printed line per vector.
  script +=
      "]\n"
      "for key, expression, maximum in vectors:\n"
      "    if maximum == 0:\n"
      "        print(0)\n"
      "        continue\n"
      "    digest = hashlib.sha256(domain + bytes.fromhex(key) + bytes.fromhex(expression)).digest()\n"
      "    print(int.from_bytes(digest[:4], 'big') % (maximum + 1))\n";
  const std::string out = orvex::testing::runPython(script, "routine_jitter");
  std::istringstream lines(out);
  for (const JitterVector& v : vectors) {
    std::uint64_t expected = 0;
    // Values are read in the order printed, so vector i pairs with output line i; output with too
    // few numbers fails this assert.
    ASSERT_TRUE(lines >> expected) << "oracle output: " << out;
    // The schedule is built from the expression, the text "UTC" and the maximum.
    // routineScheduleJitter only hashes the expression, never parses it, so the empty one in the
    // vectors is accepted here.
    const std::uint32_t jitter = routineScheduleJitter({v.expression, "UTC", v.maximum}, v.key);
    EXPECT_EQ(jitter, expected) << v.key << " / " << v.expression << " / " << v.maximum;
    // Checks the upper bound on its own, apart from the Python value.
    EXPECT_LE(jitter, v.maximum);
  }
}

TEST(RoutineScheduleJitter, ZeroMaximumGivesZero) {
  // A zero maximum returns 0 before any hashing, whatever the key.
  EXPECT_EQ(routineScheduleJitter({"*/15 * * * *", "UTC", 0}, "11111111-2222-4333-8444-555555555555"), 0u);
}

}  // namespace
}  // namespace orvex::divida
