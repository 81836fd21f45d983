// The credential-marker screen and the bounded-text checks built on it.
#include "divida/base/text_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace orvex::divida {
namespace {

// Turns a result into "ok" or its error name, so both validators can be compared as strings.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

TEST(TextScreen, MarkerTableHasTheDocumentedShape) {
  // One length per marker, in table order; for example, "sk-" is 3.
  const std::vector<std::size_t> lengths{3, 4, 4, 7, 14, 21, 17, 17, 14, 8, 9, 6, 11};
  ASSERT_EQ(kCredentialMarkers.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(kCredentialMarkers[i].size(), lengths[i]) << kCredentialMarkers[i];
    // No marker may hold a capital letter, since matchesAt lowercases only the text.
    for (const char c : kCredentialMarkers[i]) EXPECT_FALSE(c >= 'A' && c <= 'Z') << kCredentialMarkers[i];
  }
}

TEST(TextScreen, MarkersAreFoundInAnyCaseAndAnyPlace) {
  // "ASIAN" matches because it contains "asia". "bearer" fails because the marker includes its
  // trailing space. The lookalike case fails because high bytes are compared exactly and are never
  // folded.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"sk", false},
      {"SK-live", true},                         // capitals, at the start
      {"my key is sK-", true},                   // mixed case, at the very end
      {"xxAKIAxx", true},                        // inside a word
      {"ASIAN", true},                           // inside an ordinary word still counts
      {"Authorization: x", true},
      {"myapi_key=1", true},
      {"TOKEN=", true},
      {"X-Api-Key", true},
      {"-----BEGIN RSA", true},
      {"aws_SESSION_token", true},
      {"bearer", false},                          // the marker needs its space
      {"api key=", false},                        // broken by a space
      {"s\xd0\xba-", false},                      // a Cyrillic lookalike letter
      {"tok en=", false},
      {"plain text with no secrets", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hasCredentialMarker(text), expected) << text;
}

TEST(TextScreen, BoundedTextChecks) {
  EXPECT_TRUE(isMarkerFreeText("a\tb\nc", 16, true));
  EXPECT_FALSE(isMarkerFreeText("a\rb", 16, true));
  EXPECT_FALSE(isMarkerFreeText("a\tb", 16, false));
  EXPECT_FALSE(isMarkerFreeText("a\nb", 16, false));
  EXPECT_FALSE(isMarkerFreeText("", 16, true));
  EXPECT_TRUE(isMarkerFreeText(std::string(16, 'a'), 16, false));
  EXPECT_FALSE(isMarkerFreeText(std::string(17, 'a'), 16, false));
  EXPECT_FALSE(isMarkerFreeText("a\x7f", 16, true));
  // Only bytes below 0x20 and 0x7F are control bytes; bytes above 0x7F pass.
  EXPECT_TRUE(isMarkerFreeText("caf\xc3\xa9 \xff", 16, false));  // bytes above 0x7F are not checked

  EXPECT_TRUE(isMarkerFreeShortText(std::string(256, 'k')));
  EXPECT_FALSE(isMarkerFreeShortText(std::string(257, 'k')));

  // A lone space fails too, because it is both the first and the last byte.
  for (const std::string_view edge : {" a", "a ", "\ta", "a\t", "\na", "a\n", "\ra", "a\r", " "}) {
    EXPECT_FALSE(isCleanBoundedText(edge, 16)) << edge;
  }
  EXPECT_TRUE(isCleanBoundedText("inner spaces ok", 16));
  EXPECT_FALSE(isCleanBoundedText("a\vb", 16));  // vertical tab is a control byte, not whitespace
  // The whole text is the marker "x-api-key", which is rejected even though it is only 9 bytes.
  EXPECT_FALSE(isCleanBoundedText("x-api-key", 16));
}

// Both validators use isMarkerFreeShortText, so each key gets the same verdict from both, and only
// the error name differs. Spaces at either end pass, because neither validator uses
// isCleanBoundedText.
TEST(TextScreen, IdempotencyKeysAndMarkerFreeTexts) {
  const std::vector<std::pair<std::string, std::string_view>> keys = {
      {std::string(256, 'k'), "ok"},
      {std::string(257, 'k'), "InvalidIdempotencyKey"},
      {"", "InvalidIdempotencyKey"},
      {"with\ttab", "InvalidIdempotencyKey"},
      {"with\nline", "InvalidIdempotencyKey"},
      {"retry-TOKEN=", "InvalidIdempotencyKey"},
      {" spaced key \xe2\x80\x94 ", "ok"},
  };
  for (const auto& [key, expected] : keys) {
    EXPECT_EQ(outcome(validateIdempotencyKey(key)), expected) << key;
    // A rejected key must give InvalidUsage from validateMarkerFreeText.
    const std::string_view other = expected == "ok" ? "ok" : "InvalidUsage";
    EXPECT_EQ(outcome(validateMarkerFreeText(key)), other) << key;
  }
}

}  // namespace
}  // namespace orvex::divida
