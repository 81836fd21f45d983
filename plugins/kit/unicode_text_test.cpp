#include "plugins/kit/unicode_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvex::plugins {
namespace {

TEST(UnicodeText, TrimsSeparatorsTabsLineBreaksAndNextLine) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n\u00a0\u2028a b\u0085\u3000\v\f"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u200b x"), "\u200b x");  // ZWSP is Cf, not Z
  EXPECT_EQ(trimWhitespaceAndNewlines(" \u2029 "), "");
}

TEST(UnicodeText, LowercasingUsesFullCaseMapping) {
  EXPECT_EQ(lowercased("Feature/ABC-12"), "feature/abc-12");
  EXPECT_EQ(lowercased("ÄÖÜ Σ"), "äöü σ");
  EXPECT_EQ(lowercased("İ"), "i\u0307");  // one scalar becomes two
  EXPECT_EQ(lowercased(""), "");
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

// ASCII is walked without ICU (CR LF still one character), and a walk
// inside another's visitor does not disturb the outer one, which holds the
// thread's break iterator.
TEST(UnicodeText, GraphemeWalksOfAsciiAndWalksWithinWalks) {
  EXPECT_EQ(graphemePrefixCount("a\r\nbc", 2), "a\r\n");
  EXPECT_EQ(graphemePrefixCount("\r\r\n\n", 2), "\r\r\n");
  EXPECT_EQ(graphemePrefixWithin("ab\r\n", 3), "ab");
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  forEachGrapheme("e\u0301\U0001F1EF\U0001F1F5x", [&](std::string_view character) {
    outer.emplace_back(character);
    forEachGrapheme("\U0001F469\u200D\U0001F467a\u0301", [&](std::string_view nested) {
      inner.emplace_back(nested);
      return true;
    });
    return true;
  });
  EXPECT_EQ(outer, (std::vector<std::string>{"e\u0301", "\U0001F1EF\U0001F1F5", "x"}));
  EXPECT_EQ(inner.size(), 6u);
  EXPECT_EQ(inner.front(), "\U0001F469\u200D\U0001F467");
  EXPECT_EQ(inner.back(), "a\u0301");
}

TEST(UnicodeText, NfcNormalisation) {
  EXPECT_EQ(nfcNormalized("cafe\u0301"), "caf\u00e9");
  EXPECT_EQ(nfcNormalized("plain"), "plain");
}

TEST(UnicodeText, DisplaySafeTextDropsControlsFormatsAndBidiControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"report\u202Efdp", "reportfdp"},
      {"a\u202Cb", "ab"},  // pop-directional alone
      {"a\u200Bb\uFEFFc", "abc"},
      {"a\tb", "ab"},
      {"a\nb\r\n", "ab"},
      {"\u2066x\u2069\u202A\u202B\u202D\u2067\u2068", "x"},
      {"x\u00ADy\u200Ez\u200F", "xyz"},  // soft hyphen, directional marks
      {"\x1b[31mred\u0085\u009b", "[31mred"},
      {"", ""},
      // Letters, digits, punctuation, emoji, variation selectors and
      // combining marks stay; only the joiner of an emoji sequence goes.
      {"G-1.x: \u00e9e\u0301 \u2764\uFE0F \U0001F600", "G-1.x: \u00e9e\u0301 \u2764\uFE0F \U0001F600"},
      {"\U0001F468\u200D\U0001F469", "\U0001F468\U0001F469"},
      // A name that is not UTF-8 shows one U+FFFD for each ill-formed sequence.
      {"ok\xff\xc3(\xe2\x82", "ok\uFFFD\uFFFD(\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(displaySafeText(c.in), c.out) << c.in;
}

TEST(UnicodeText, ScalarPrefixCountsScalarsNotBytesOrCharacters) {
  EXPECT_EQ(scalarPrefix("e\u0301xyz", 2), "e\u0301");
  EXPECT_EQ(scalarPrefix("\U0001F600ab", 1), "\U0001F600");
  EXPECT_EQ(scalarPrefix("ab", 5), "ab");
  EXPECT_EQ(displaySafePrefix("\u202Eabc\n", 2), "ab");
}

TEST(UnicodeText, TrimsSpacesAndTabsButNotLineBreaks) {
  EXPECT_EQ(trimSpacesAndTabs(" \t\u00a0\u3000x y\u2003\t "), "x y");
  EXPECT_EQ(trimSpacesAndTabs("x\r"), "x\r");
  EXPECT_EQ(trimSpacesAndTabs("\nx "), "\nx");
}

TEST(UnicodeText, LettersAndNumbersInEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00e9', U'\u0416', U'\u4e2d', U'\u0663', U'\u2167'}) {
    EXPECT_TRUE(isLetterOrNumber(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'_', U'-', U' ', U'.', U'\u0301', U'\u200b'}) EXPECT_FALSE(isLetterOrNumber(c));
}

TEST(UnicodeText, DigitsAndAlphabeticOrNumericScalars) {
  for (char32_t c : {U'0', U'9', U'\u0663', U'\u0967', U'\uFF11'}) EXPECT_TRUE(isDecimalDigit(c));
  for (char32_t c : {U'a', U'\u00b2', U'\u2167', U'.'}) EXPECT_FALSE(isDecimalDigit(c));
  for (char32_t c : {U'a', U'\u0416', U'\u00b2', U'\u2167', U'\u4e94', U'7'}) EXPECT_TRUE(isAlphabeticOrNumeric(c));
  for (char32_t c : {U'_', U'-', U' ', U'/', U'\u0301'}) EXPECT_FALSE(isAlphabeticOrNumeric(c));
}

TEST(UnicodeText, PlainOrderIsScalarOrderOfNfcWithStableTies) {
  EXPECT_TRUE(plainOrder("B", "a") < 0);  // byte order for ASCII
  EXPECT_TRUE(plainOrder("z", "\u00e9") < 0);
  EXPECT_TRUE(plainOrder("cafe\u0301s", "caf\u00e9") > 0);  // NFC first: equal prefix, longer
  EXPECT_TRUE(plainOrder("caf\u00e9", "cafe\u0301") != 0);  // equivalent texts still order
}

// Keys made once give the order of plainOrder in every comparison: NFC
// before bytes, equivalent texts by their bytes, equal ones as they came.
TEST(UnicodeText, SortingInPlainOrderWithKeysMadeOnceIsTheStableSortByPlainOrder) {
  struct Named {
    std::string text;
    int arrival;
  };
  const std::vector<std::string> texts = {"f", "e\u0301", "\u00e9", "B", "a", "e\u0301", "\uAC00", "\u1100\u1161",
                                          "ok\xff", "ok\xef\xbf\xbd", "", "f", "\u00e9z", "e\u0301a", "Z"};
  std::vector<Named> items;
  for (const std::string& text : texts) items.push_back(Named{text, static_cast<int>(items.size())});
  std::vector<Named> expected = items;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Named& a, const Named& b) { return plainOrder(a.text, b.text) < 0; });
  std::vector<int> sortedByPlainOrder;
  for (const Named& item : expected) sortedByPlainOrder.push_back(item.arrival);
  // Texts read where they lie, and texts made for the sort.
  std::vector<Named> inPlace = items;
  stableSortInPlainOrder(inPlace, [](const Named& item) -> const std::string& { return item.text; });
  std::vector<Named> made = items;
  stableSortInPlainOrder(made, [](const Named& item) { return std::string(item.text); });
  for (const std::vector<Named>* sorted : {&inPlace, &made}) {
    std::vector<int> arrivals;
    for (const Named& item : *sorted) arrivals.push_back(item.arrival);
    EXPECT_EQ(arrivals, sortedByPlainOrder);
  }
}

TEST(UnicodeText, NaturalOrderSortsDigitRunsByValueAndIsStable) {
  std::vector<std::string> ids = {"G10", "g1", "G2", "G1", "G01", "a-3", "A-20"};
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return naturalOrder(a, b) < 0; });
  EXPECT_EQ(ids, (std::vector<std::string>{"a-3", "A-20", "G01", "G1", "g1", "G2", "G10"}));
}

TEST(UnicodeText, CaseInsensitiveOrderIgnoresCaseOnly) {
  EXPECT_TRUE(caseInsensitiveOrder("Alpha", "alpha") == 0);
  EXPECT_TRUE(caseInsensitiveOrder("alpha", "Beta") < 0);
  EXPECT_TRUE(caseInsensitiveOrder("G10", "G2") < 0);  // digits as text, not by value
  EXPECT_TRUE(caseInsensitiveOrder("e", "\u00e9") < 0);  // accents still count
}

TEST(UnicodeText, LowerCaseAndCapitalisedWords) {
  EXPECT_EQ(lowercased("API \u00c9T\u00c9"), "api \u00e9t\u00e9");
  EXPECT_EQ(capitalizedWords("my APP v2"), "My App V2");
  EXPECT_EQ(capitalizedWords("\u00e9COLE"), "\u00c9cole");
  EXPECT_EQ(capitalizedWords(""), "");
}

}  // namespace
}  // namespace orvex::plugins
