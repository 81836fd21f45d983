// The credential-marker screen and the bounded-text checks built on it.
#include "divida/core/text_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "divida/runs/orchestration_authority.h"

namespace orvex::divida {
namespace {

// Turns a result into "ok" or the error's name, so the tables can list expected outcomes as plain
// strings.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

TEST(TextScreen, MarkerTableHasTheDocumentedShape) {
  // Pins the length of each of the 13 markers in table order; adding, removing or reordering a
  // marker changes this list.
  const std::vector<std::size_t> lengths{3, 4, 4, 7, 14, 21, 17, 17, 14, 8, 9, 6, 11};
  ASSERT_EQ(kCredentialMarkers.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(kCredentialMarkers[i].size(), lengths[i]) << kCredentialMarkers[i];
    // Markers are stored without capitals, so matching must fold the case of the input.
    for (const char c : kCredentialMarkers[i]) EXPECT_FALSE(c >= 'A' && c <= 'Z') << kCredentialMarkers[i];
  }
}

TEST(TextScreen, MarkersAreFoundInAnyCaseAndAnyPlace) {
  // Matching is a case-insensitive substring search with no word boundaries. A marker's own
  // punctuation and spaces must appear exactly, and non-ASCII lookalike letters do not match.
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
  // The third argument allows tab and line feed. Carriage return and DEL are refused either way,
  // empty text fails, and the length limit is inclusive: 16 passes and 17 fails.
  EXPECT_TRUE(isMarkerFreeText("a\tb\nc", 16, true));
  EXPECT_FALSE(isMarkerFreeText("a\rb", 16, true));
  EXPECT_FALSE(isMarkerFreeText("a\tb", 16, false));
  EXPECT_FALSE(isMarkerFreeText("a\nb", 16, false));
  EXPECT_FALSE(isMarkerFreeText("", 16, true));
  EXPECT_TRUE(isMarkerFreeText(std::string(16, 'a'), 16, false));
  EXPECT_FALSE(isMarkerFreeText(std::string(17, 'a'), 16, false));
  EXPECT_FALSE(isMarkerFreeText("a\x7f", 16, true));
  EXPECT_TRUE(isMarkerFreeText("caf\xc3\xa9 \xff", 16, false));  // bytes above 0x7F are not checked

  // The short-text limit is 256 bytes.
  EXPECT_TRUE(isMarkerFreeShortText(std::string(256, 'k')));
  EXPECT_FALSE(isMarkerFreeShortText(std::string(257, 'k')));

  // isCleanBoundedText also refuses leading or trailing whitespace and text made only of
  // whitespace. It still applies the marker screen, as the x-api-key case shows.
  for (const std::string_view edge : {" a", "a ", "\ta", "a\t", "\na", "a\n", "\ra", "a\r", " "}) {
    EXPECT_FALSE(isCleanBoundedText(edge, 16)) << edge;
  }
  EXPECT_TRUE(isCleanBoundedText("inner spaces ok", 16));
  EXPECT_FALSE(isCleanBoundedText("a\vb", 16));  // vertical tab is a control byte, not whitespace
  EXPECT_FALSE(isCleanBoundedText("x-api-key", 16));
}

TEST(TextScreen, IdempotencyKeysAndMarkerFreeTexts) {
  // Idempotency keys may hold inner and edge spaces and multibyte UTF-8. They may not be empty,
  // exceed 256 bytes, or hold a tab, a line feed or a marker.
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
    // validateMarkerFreeText gives the same verdicts on these keys but reports InvalidUsage
    // instead.
    const std::string_view other = expected == "ok" ? "ok" : "InvalidUsage";
    EXPECT_EQ(outcome(validateMarkerFreeText(key)), other) << key;
  }
}

TEST(TextScreen, CredentialProfileSnapshotRuleOrder) {
  CredentialProfileSnapshot good;
  good.agentDefinitionRevision = 1;
  good.credentialProfileId = "0b9c3c1e-2d4f-4a6b-8c7d-9e0f1a2b3c4d";
  good.credentialProfileRevision = 2;
  good.accountAlias = "work";
  good.providerKind = ProviderKind::Anthropic;
  good.region = "eu-west-1";

  struct Case {
    std::string_view what;
    void (*edit)(CredentialProfileSnapshot&);
    std::string_view expected;
  };
  // The first failing rule decides the error. The UUID check runs before the revision checks, so
  // an upper-case id reports InvalidUuid even when both revisions are zero.
  const std::vector<Case> cases = {
      {"valid", [](CredentialProfileSnapshot&) {}, "ok"},
      {"upper-case id wins over zero revisions",
       [](CredentialProfileSnapshot& s) {
         s.credentialProfileId = "0B9C3C1E-2D4F-4A6B-8C7D-9E0F1A2B3C4D";
         s.agentDefinitionRevision = 0;
         s.credentialProfileRevision = 0;
       },
       "InvalidUuid"},
      {"zero agent revision", [](CredentialProfileSnapshot& s) { s.agentDefinitionRevision = 0; },
       "InvalidEventEnvelope"},
      {"zero profile revision", [](CredentialProfileSnapshot& s) { s.credentialProfileRevision = 0; },
       "InvalidEventEnvelope"},
      {"neither alias nor identifier", [](CredentialProfileSnapshot& s) { s.accountAlias.reset(); },
       "InvalidEventEnvelope"},
      {"identifier alone", [](CredentialProfileSnapshot& s) {
         s.accountAlias.reset();
         s.accountIdentifier = "1234";
       },
       "ok"},
      {"unspecified provider", [](CredentialProfileSnapshot& s) { s.providerKind = ProviderKind::Unspecified; },
       "InvalidEventEnvelope"},
      {"empty alias", [](CredentialProfileSnapshot& s) { s.accountAlias = ""; }, "InvalidEventEnvelope"},
      {"alias with a trailing space", [](CredentialProfileSnapshot& s) { s.accountAlias = "work "; },
       "InvalidEventEnvelope"},
      {"region of 128", [](CredentialProfileSnapshot& s) { s.region = std::string(128, 'r'); }, "ok"},
      {"region of 129", [](CredentialProfileSnapshot& s) { s.region = std::string(129, 'r'); },
       "InvalidEventEnvelope"},
      {"identifier holding a marker", [](CredentialProfileSnapshot& s) { s.accountIdentifier = "AKIA0000"; },
       "InvalidEventEnvelope"},
  };
  for (const auto& c : cases) {
    // Each case edits a copy, so it starts from the valid snapshot rather than from the previous
    // case's edits.
    auto s = good;
    c.edit(s);
    EXPECT_EQ(outcome(validateCredentialProfileSnapshot(s)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvex::divida
