/*
 * Tests the UTF-8 helpers against fixed byte strings. A validity table covers each boundary of the
 * accepted ranges and the overlong, surrogate, out-of-range, truncated and stray-continuation
 * forms just beyond them. A sweep moves bad and good sequences across the validator's eight-byte
 * ASCII words, and tables of expected prefix lengths and repaired texts check cutting and U+FFFD
 * replacement.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvex {
namespace {

// One validity row; bytes is a view so a row with an embedded NUL can give its length explicitly.
struct Utf8Case {
  const char* name;
  std::string_view bytes;
  bool valid;
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii with DEL and NUL", std::string_view("a\x7f\0z", 4), true},
    {"smallest two-byte U+0080", "\xc2\x80", true},
    {"largest two-byte U+07FF", "\xdf\xbf", true},
    {"smallest three-byte U+0800", "\xe0\xa0\x80", true},
    {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
    {"first after surrogates U+E000", "\xee\x80\x80", true},
    {"largest three-byte U+FFFF", "\xef\xbf\xbf", true},
    {"smallest four-byte U+10000", "\xf0\x90\x80\x80", true},
    {"emoji U+1F600", "\xf0\x9f\x98\x80", true},
    {"largest code point U+10FFFF", "\xf4\x8f\xbf\xbf", true},
    {"mixed text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!", true},

    {"overlong NUL C0 80", "\xc0\x80", false},
    {"overlong C1 BF", "\xc1\xbf", false},
    {"overlong three-byte E0 80 80", "\xe0\x80\x80", false},
    {"overlong three-byte U+07FF", "\xe0\x9f\xbf", false},
    {"overlong four-byte F0 80 80 80", "\xf0\x80\x80\x80", false},
    {"overlong four-byte U+FFFF", "\xf0\x8f\xbf\xbf", false},
    {"surrogate U+D800", "\xed\xa0\x80", false},
    {"surrogate U+DBFF", "\xed\xaf\xbf", false},
    {"surrogate U+DC00", "\xed\xb0\x80", false},
    {"surrogate U+DFFF", "\xed\xbf\xbf", false},
    {"surrogate pair in CESU form", "\xed\xa0\xbd\xed\xb8\x80", false},
    {"above U+10FFFF F4 90", "\xf4\x90\x80\x80", false},
    {"lead F5", "\xf5\x80\x80\x80", false},
    {"lead FF", "\xff", false},
    {"lone continuation", "\x80", false},
    {"continuation after ascii", "a\xbf", false},
    {"truncated two-byte", "\xc3", false},
    {"truncated three-byte", "\xe2\x82", false},
    {"truncated four-byte", "\xf0\x9f\x98", false},
    {"truncated then ascii", "\xc3" "A", false},
    {"missing continuation mid-sequence", "\xe2\x28\xa1", false},
    {"five-byte form", "\xf8\x88\x80\x80\x80", false},
};

TEST(Utf8, ValidityTable) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
  }
}

// The validator skips ASCII eight bytes at a time; a bad byte must be found
// at every position relative to those words, and a good sequence must not
// be misread when it straddles one.
TEST(Utf8, FindsBadBytesAtEveryOffsetOfTheAsciiFastPath) {
  // Offsets 0 to 20 put the sequence before, inside and past two full eight-byte words, including
  // the spots where fewer than eight bytes remain.
  for (std::size_t offset = 0; offset <= 20; ++offset) {
    for (std::string_view bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82"}) {
      std::string text(offset, 'a');
      text.append(bad);
      EXPECT_FALSE(isValidUtf8(text)) << "offset " << offset;
      // Nine trailing bytes make a full word follow the bad sequence, so it must be caught before
      // word skipping resumes.
      text.append(9, 'b');
      EXPECT_FALSE(isValidUtf8(text)) << "offset " << offset << " with tail";
    }
    std::string good(offset, 'a');
    // The four-byte emoji lands at a different offset each round, so in some rounds it straddles a
    // word boundary.
    good.append("\xf0\x9f\x98\x80");
    good.append(offset, 'b');
    EXPECT_TRUE(isValidUtf8(good)) << "offset " << offset;
  }
}

}  // namespace
TEST(Utf8, APrefixNeverEndsInsideACharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max, expected;
  };
  // Trace of "a two-byte character split": bytes 61 C3 A9 62, byte 2 is a continuation, the cut
  // steps to 1 where C3 is a lead, so the result is 1. In "continuation bytes without a lead byte"
  // the cut steps back three times to 1, finds 'b', which is no lead, and keeps the bound 4.
  const std::vector<Case> cases = {
      {"shorter than the bound", "abc", 5, 3},
      {"ASCII at the bound", "abcdef", 3, 3},
      {"a bound after a whole character", "a\u00e9b", 3, 3},
      {"a two-byte character split", "a\u00e9b", 2, 1},
      {"a three-byte character split after one byte", "ab\u20acc", 3, 2},
      {"a three-byte character split after two bytes", "ab\u20acc", 4, 2},
      {"a four-byte character split after three bytes", "a\U0001F600b", 4, 1},
      {"continuation bytes without a lead byte", "ab\x80\x80\x80\x80", 4, 4},
      {"a bound of 0", "\u20ac", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8PrefixLength(c.text, c.max), c.expected) << c.what;
}

TEST(Utf8Repair, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // A well-formed start such as E2 82 is replaced as one unit. A byte that cannot begin a sequence
  // (C0, 80) gets its own replacement. So does each byte after a second byte outside its lead's
  // range (ED A0, F4 90).
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                    // truncated three-byte sequence: one
      {"\xe2\x82" "a", r + "a"},
      {"\xf0\x9f\x98", r},                // truncated four-byte sequence: one
      {"\xc0\xaf", r + r},                // overlong lead: each byte
      {"\xed\xa0\x80", r + r + r},        // a surrogate: each byte
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceInvalidUtf8(c.in), c.out);
}

}  // namespace orvex
