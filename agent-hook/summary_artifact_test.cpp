/*
 * Tests for the summary record's file form and rules. They cover the exact encoded text and its
 * round trip, the inputs the decoder must refuse, makeSessionSummary's clipping, the order in
 * which fitSessionSummary sheds content, and the order of validate's checks.
 */
#include "agent-hook/summary_artifact.h"

#include <gtest/gtest.h>

#include "agent-hook/unicode_text.h"

namespace orvex::hook {
namespace {

// That is 20154 days plus 50709 seconds, which is 14 hours, 5 minutes and 9 seconds.
constexpr std::int64_t kMarch7 = 1741356309;  // 2025-03-07T14:05:09Z

// The smallest record that passes the identity checks, with every other member left at its
// default.
SessionSummaryArtifact minimal() {
  SessionSummaryArtifact a;
  a.agentId = "claude";
  a.sessionId = "s-1";
  a.capturedAt = kMarch7;
  return a;
}

TEST(SummaryFile, EncodesSortedPrettyWithoutAbsentOptionals) {
  SessionSummaryArtifact a = minimal();
  a.cwd = "/w/a\"b";
  a.relationship = SessionRelationship::Fork;
  a.validation = {"tests passed"};
  // Absent optionals leave no key, the empty filesTouched is written as [], and the quote in cwd
  // is escaped. Decoding the output gives back an equal record.
  EXPECT_EQ(*encodeSummary(a),
            "{\n"
            "  \"agentId\": \"claude\",\n"
            "  \"capturedAt\": \"2025-03-07T14:05:09Z\",\n"
            "  \"cwd\": \"/w/a\\\"b\",\n"
            "  \"filesTouched\": [],\n"
            "  \"relationship\": \"fork\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"sessionId\": \"s-1\",\n"
            "  \"source\": \"deterministic\",\n"
            "  \"validation\": [\n"
            "    \"tests passed\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(decodeSummary(*encodeSummary(a)), a);
}

TEST(SummaryFile, DecodeRefusesWhatIsNoSummary) {
  // schemaVersion 2 and a null cwd still decode, because decodeSummary does not check the version;
  // validate does.
  const std::string good =
      R"({"schemaVersion":2,"agentId":"a","sessionId":"s","capturedAt":"2025-03-07T14:05:09Z","source":"agent","validation":[],"filesTouched":[],"cwd":null})";
  ASSERT_TRUE(decodeSummary(good).has_value());
  EXPECT_EQ(decodeSummary(good)->schemaVersion, 2);
  EXPECT_EQ(decodeSummary(good)->source, SummarySource::Agent);
  // Replaces the first occurrence of `from`, so each bad input differs from the good one in a
  // single spot.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  for (const std::string& bad : {
           // In order: fractional seconds, an unknown source, a cwd of the wrong type, an unknown
           // relationship, a non-text list item, a missing required list, an impossible date, a
           // non-object and truncated JSON.
           with("14:05:09Z", "14:05:09.5Z"),
           with("\"agent\"", "\"robot\""),
           with("\"cwd\":null", "\"cwd\":3"),
           with("\"cwd\":null", "\"relationship\":\"sibling\""),
           with("\"validation\":[]", "\"validation\":[1]"),
           with("\"filesTouched\":[],", ""),
           with("2025-03-07", "2025-02-30"),
           std::string("[]"),
           std::string("{"),
       }) {
    EXPECT_FALSE(decodeSummary(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseInternetTime("2025-03-07T15:05:09+01:00"), kMarch7);
}

TEST(SummaryRecord, MakeNormalisesAndChecksIdentity) {
  SessionSummaryArtifact d = minimal();
  // The draft carries schema 7, collapsible whitespace, a 4000-character result, a parent key with
  // an empty second piece and 40 paths.
  d.schemaVersion = 7;
  d.request = " a\n\n b ";
  d.result = std::string(4000, 'r');
  d.parentSessionKey = "claude:";
  d.relationship = SessionRelationship::Fork;
  for (int i = 0; i < 40; ++i) d.filesTouched.push_back("/f" + std::to_string(i % 35));
  auto made = makeSessionSummary(d);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->schemaVersion, 1);
  EXPECT_EQ(made->request, "a b");
  EXPECT_EQ(characterCount(*made->result), 3600u);
  EXPECT_EQ(made->parentSessionKey, std::nullopt);
  EXPECT_EQ(made->relationship, SessionRelationship::Fork);
  EXPECT_EQ(made->filesTouched.size(), 32u);

  // A space is not allowed in an identity, so the whole draft is refused.
  d.sessionId = "a b";
  EXPECT_EQ(makeSessionSummary(d).error(), SummaryValidationError::InvalidIdentity);
  EXPECT_EQ(describe(SummaryValidationError::Oversized), "Session summary exceeds the 8 KiB limit.");
}

TEST(SummaryRecord, FitShedsFilesThenValidationThenHalvesTexts) {
  SessionSummaryArtifact a = minimal();
  // Each path has over 400 characters, so 32 of them far exceed 8,192 bytes. Fitting stops at the
  // first size that fits, which leaves validation and result untouched.
  for (int i = 0; i < 32; ++i) a.filesTouched.push_back("/" + std::string(400, static_cast<char>('a' + i % 26)) + std::to_string(i));
  a.validation = {std::string(300, 'v')};
  a.result = std::string(3600, 'r');
  auto fitted = fitSessionSummary(a);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_LE(encodedSummarySize(*fitted), kMaxSummaryBytes);
  EXPECT_GT(fitted->filesTouched.size(), 0u);
  EXPECT_EQ(fitted->validation.size(), 1u);
  EXPECT_EQ(fitted->result, a.result);
  // Each kept path is a prefix of the original list: shed from the end.
  for (std::size_t i = 0; i < fitted->filesTouched.size(); ++i) EXPECT_EQ(fitted->filesTouched[i], a.filesTouched[i]);

  // Only once both lists are empty is the result halved: 3600, 1800, ...
  SessionSummaryArtifact texts = minimal();
  // These texts alone total 8288 characters, so shedding the single validation line is not enough.
  // One halving of result to 1800 then fits.
  texts.result = std::string(3600, 'r');
  texts.request = std::string(1600, 'q');
  texts.unresolved = std::string(800, 'u');
  texts.headline = std::string(240, 'h');
  texts.cwd = std::string(1024, 'c');
  texts.transcriptPath = std::string(1024, 't');
  texts.validation = {"check"};
  auto halved = fitSessionSummary(texts);
  ASSERT_TRUE(halved.has_value());
  EXPECT_TRUE(halved->validation.empty());
  EXPECT_EQ(characterCount(*halved->result), 1800u);
  EXPECT_EQ(halved->request, texts.request);

  SessionSummaryArtifact hopeless = minimal();
  // makeSessionSummary is not called here, so cwd is never clipped. fit does not shrink cwd, so it
  // runs out of things to shed.
  hopeless.cwd = std::string(9000, 'c');
  EXPECT_EQ(fitSessionSummary(hopeless).error(), SummaryValidationError::Oversized);
}

TEST(SummaryRecord, ValidateInOrder) {
  SessionSummaryArtifact a = minimal();
  EXPECT_TRUE(validate(a).has_value());
  a.schemaVersion = 2;
  a.sessionId = "bad id";
  EXPECT_EQ(validate(a).error(), SummaryValidationError::UnsupportedSchema);
  a.schemaVersion = 1;
  EXPECT_EQ(validate(a).error(), SummaryValidationError::InvalidIdentity);
  a.sessionId = "ok";
  // The given size is used as it is, without encoding the record.
  EXPECT_EQ(validate(a, 8193).error(), SummaryValidationError::Oversized);
  a.result = std::string("\xFF");  // no UTF-8: cannot be encoded, counts as oversized
  EXPECT_EQ(validate(a).error(), SummaryValidationError::Oversized);
}

}  // namespace
}  // namespace orvex::hook
