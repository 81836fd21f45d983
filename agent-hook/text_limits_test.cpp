/*
 * Exercises the text helpers the hook uses on agent output. These are compactText, clipText and
 * clipList, plus validationLines, lowercased, splitLines and trimWhitespace from the included
 * headers, and the rules for identities and parent session keys. The cases pin counts in
 * characters, not bytes, the Unicode whitespace and line-break sets, and the caps on lists and
 * entries.
 */
#include "agent-hook/text_limits.h"

#include <gtest/gtest.h>

#include "agent-hook/extraction.h"
#include "agent-hook/summary_artifact.h"
#include "agent-hook/unicode_text.h"

namespace orvex::hook {
namespace {

TEST(TextLimits, CompactTextCollapsesAndCutsByCharacters) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::optional<std::string> out;
  };
  const std::string eAcute = "e\xCC\x81";                                      // e + combining acute: one character
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: one character
  // The second case cuts 11 characters at limit 10 to 7 plus "...". The nine x's plus eAcute are
  // 12 bytes but 10 characters, so they pass untouched. Five eAcutes at limit 4 keep one, and
  // three family clusters fit a limit of 3.
  const Case cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"  \n\t \r\n ", 10, std::nullopt},
      {"two\n\twords", 10, "two words"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", 20, "a b c d"},  // NBSP, ideographic space, LS
      {std::string(9, 'x') + eAcute, 10, std::string(9, 'x') + eAcute},
      {eAcute + eAcute + eAcute + eAcute + eAcute, 4, eAcute + "..."},
      {family + family + family, 3, family + family + family},
  };
  for (const Case& c : cases) EXPECT_EQ(compactText(c.in, c.limit), c.out) << c.in;
  EXPECT_EQ(compactText(std::optional<std::string>(), 10), std::nullopt);
}

TEST(TextLimits, ClipTextAndClipList) {
  EXPECT_EQ(clipText(std::string("abcde"), 2), "a...");
  EXPECT_EQ(clipText(std::string(" a \n b "), 10), "a b");
  EXPECT_EQ(clipText(std::string("   "), 10), std::nullopt);
  // The second and third clip to the same text; empty items drop out.
  EXPECT_EQ(clipList({"first", "abcdefgh", "abcdefgX", " "}, 10, 7), (std::vector<std::string>{"first", "abcd..."}));
  EXPECT_EQ(clipList({"a", "b", "c"}, 2, 10), (std::vector<std::string>{"a", "b"}));
}

TEST(TextLimits, ValidationLinesMatchWordsInAnyCase) {
  // Lines are split on every break kind, and those without a matching word ("Implemented it.",
  // "nothing here") are dropped. Matching ignores case, and kept lines are trimmed.
  EXPECT_EQ(validationLines("Implemented it.\r\n  All TESTS passed  \vRebuild\fnothing here\xE2\x80\xA9" "checked"),
            (std::vector<std::string>{"All TESTS passed", "Rebuild", "checked"}));
  std::string many;
  for (int i = 0; i < 20; ++i) many += "lint " + std::to_string(i) + "\n";
  // Twenty matching lines are capped at 12 entries.
  EXPECT_EQ(validationLines(many).size(), 12u);
  // A single long entry is cut to 320 bytes; all its text is ASCII, so bytes equal characters
  // here.
  EXPECT_EQ(validationLines("build " + std::string(400, 'x'))[0].size(), 320u);
  // What the handlers pass: a collapsed text gives one entry at most.
  EXPECT_EQ(validationLines(*compactText(std::string("Done.\nThe BUILD is green."), 3600)),
            (std::vector<std::string>{"Done. The BUILD is green."}));
}

TEST(TextLimits, LowercasingAndLineSplitting) {
  EXPECT_EQ(lowercased("Needs PERMISSION"), "needs permission");
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // Each break kind ends a line, "\r\n" counts as one break, and the trailing empty lines yield no
  // entries.
  const std::string breaks = "a\nb\rc\r\nd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n";
  std::vector<std::string_view> lines = splitLines(breaks);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

TEST(TextLimits, TrimWhitespaceAtBothEnds) {
  // Multi-byte whitespace is removed at both ends, while the multi-byte character inside the text
  // is kept.
  EXPECT_EQ(trimWhitespace("\xE3\x80\x80 \n\xC2\x85" "a b\xE2\x82\xAC\xE2\x80\xA9\t\xC2\xA0"), "a b\xE2\x82\xAC");
  EXPECT_EQ(trimWhitespace("\xE2\x80\xA8 \t"), "");
  EXPECT_EQ(trimWhitespace("x\xFF"), "x\xFF");  // a stray byte is no whitespace
  EXPECT_EQ(trimWhitespace(""), "");
}

TEST(Identity, IdentityAndParentKeyRules) {
  // Identities may be up to 200 bytes and may be non-ASCII. Slash, space, colon, backslash and
  // control bytes are rejected, so ".." passes but "../x" does not.
  EXPECT_TRUE(isValidIdentity(std::string(200, 'a')));
  EXPECT_FALSE(isValidIdentity(std::string(201, 'a')));
  for (const char* ok : {"a.b_c-d", "caf\xC3\xA9", "..", "s-1", "\xE6\x97\xA5\xE6\x9C\xAC"}) {
    EXPECT_TRUE(isValidIdentity(ok)) << ok;
  }
  for (const char* bad : {"", "a/b", "a b", "a:b", "../x", "a\\b", "a\x1b"}) EXPECT_FALSE(isValidIdentity(bad)) << bad;
  // The cases fix the accepted forms exactly: one agent and one session part joined by a colon,
  // plus the leading-colon form shown. A missing part, a doubled colon or a third part is
  // rejected.
  EXPECT_TRUE(isValidParentSessionKey("claude:abc-1"));
  EXPECT_TRUE(isValidParentSessionKey(":claude:abc"));
  for (const char* bad : {"claude", "claude:", "a:b:c", ":", "", "claude::abc"}) {
    EXPECT_FALSE(isValidParentSessionKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvex::hook
