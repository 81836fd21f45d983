#include "plugins/kit/unicode_text.h"

#include <gtest/gtest.h>

namespace orvex::plugins {
namespace {

TEST(UnicodeText, TrimsSeparatorsTabsLineBreaksAndNextLine) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n\u00a0\u2028a b\u0085\u3000\v\f"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u200b x"), "\u200b x");  // ZWSP is Cf, not Z
  EXPECT_EQ(trimWhitespaceAndNewlines(" \u2029 "), "");
}

TEST(UnicodeText, CanonicalEquivalence) {
  EXPECT_TRUE(canonicallyEqual("caf\u00e9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00e9"));
}

TEST(UnicodeText, GraphemePrefixKeepsWholeCharacters) {
  EXPECT_EQ(graphemePrefixWithin("abc", 3), "abc");
  EXPECT_EQ(graphemePrefixWithin("abc", 2), "ab");
  EXPECT_EQ(graphemePrefixWithin("e\u0301x", 2), "");  // 3-byte cluster
  EXPECT_EQ(graphemePrefixWithin("ae\u0301x", 3), "a");
  EXPECT_EQ(graphemePrefixWithin("\U0001F468\u200D\U0001F469x", 10), "");
  EXPECT_EQ(graphemePrefixCount("ae\u0301xyz", 2), "ae\u0301");
  EXPECT_EQ(graphemePrefixCount("ab", 18), "ab");
}

TEST(UnicodeText, NfcNormalisation) {
  EXPECT_EQ(nfcNormalized("cafe\u0301"), "caf\u00e9");
  EXPECT_EQ(nfcNormalized("plain"), "plain");
}

}  // namespace
}  // namespace orvex::plugins
