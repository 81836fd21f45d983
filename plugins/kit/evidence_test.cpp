/*
 * Tests for the evidence value types. Text fields are measured in bytes, then trimmed. Coverage,
 * freshness and record constructors refuse bad shapes with one specific message each. A record's
 * evaluated state follows a fixed precedence. The JSON form round-trips through canonical text and
 * decodes through the validating constructors, and enumeration raw values keep their declared
 * order. Most tests are tables whose rows carry an index or name, so a failure points at one row.
 */
#include "plugins/kit/evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugins/kit/envelope.h"
#include "plugins/kit/evidence_json.h"

namespace orvex::plugins {
namespace {

using Err = OrvexEvidenceError;
// Non-finite inputs that every instant and duration check must refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a coverage result into "ok" or the error's description, so table rows can be compared as
// plain strings.
std::string errorText(const EvidenceResult<EvidenceCoverage>& r) {
  return r ? "ok" : r.error().description();
}

// The byte limit applies to the raw input before trimming. For example, 255 'a' plus two spaces is
// 257 bytes and is refused, though the trimmed text would be 255.
TEST(EvidenceText, SizeIsMeasuredBeforeTrimmingAndBlankIsRefused) {
  EXPECT_EQ(*validatedEvidenceText(std::string(256, 'a'), "collectorID", 256), std::string(256, 'a'));
  EXPECT_EQ(validatedEvidenceText(std::string(255, 'a') + "  ", "collectorID", 256).error(),
            Err::fieldTooLong("collectorID", 256, 257));
  std::string threeByte;
  // 86 three-byte UTF-8 characters make 258 bytes, over the 256 limit, though the string holds
  // only 86 characters.
  for (int i = 0; i < 86; ++i) threeByte += "\u20ac";
  EXPECT_EQ(validatedEvidenceText(threeByte, "f", 256).error(), Err::fieldTooLong("f", 256, 258));
  // Tab and newline count as blank, just as spaces do.
  EXPECT_EQ(validatedEvidenceText(" \t\n", "sourceKind", 128).error(), Err::emptyField("sourceKind"));
  // Provenance trims each field. Padded and plain inputs therefore compare equal, and the accessor
  // returns the trimmed text.
  auto a = EvidenceProvenance::make(" c ", "k\n", std::string_view(" /x"));
  auto b = EvidenceProvenance::make("c", "k", std::string_view("/x"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->collectorID(), "c");
}

// Each row breaks one rule, and the expected message shows which check fires. For example,
// expected 2000000 with observed -1 reports the observed count. The sum check catches 600000 +
// 500000 = 1100000 even though each part is in range. Thirty-two notes of 300 bytes give 9600
// bytes, over 8192.
TEST(EvidenceCoverage, RulesInTheirOrder) {
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  using L = EvidenceCoverageLevel;
  struct Case {
    EvidenceResult<EvidenceCoverage> coverage;
    std::string expected;
  };
  const std::vector<std::string> note = {"limited"};
  const std::vector<Case> cases = {
      {EvidenceCoverage::complete(0), "ok"},
      {EvidenceCoverage::complete(1000001), "expectedCount must be between 0 and 1000000 (was 1000001)"},
      {EvidenceCoverage::complete(-1), "expectedCount must be between 0 and 1000000 (was -1)"},
      {EvidenceCoverage::make(L::partial, std::nullopt, kMax64, 1, note), "observedCount + omittedCount overflowed"},
      {EvidenceCoverage::make(L::partial, 2000000, -1, 0, note), "observedCount must be between 0 and 1000000 (was -1)"},
      {EvidenceCoverage::make(L::partial, std::nullopt, 600000, 500000, note), "accountedCount must be between 0 and 1000000 (was 1100000)"},
      {EvidenceCoverage::partial(10, 7, 2, note), "inconsistent evidence coverage: observedCount + omittedCount must equal expectedCount"},
      {EvidenceCoverage::partial(10, 8, 2, {}), "ok"},
      {EvidenceCoverage::partial(std::nullopt, 8, 0, {}), "inconsistent evidence coverage: partial coverage must disclose omissions or a limiting note"},
      {EvidenceCoverage::make(L::complete, std::nullopt, 3, 0, {}), "inconsistent evidence coverage: complete coverage requires a known expected count and no omissions"},
      {EvidenceCoverage::make(L::unavailable, 1, 1, 0, note), "inconsistent evidence coverage: unavailable coverage requires zero observations and a reason"},
      {EvidenceCoverage::unavailable(5, "gone"), "ok"},
      {EvidenceCoverage::unavailable(5, "  "), "notes[0] must not be empty"},
      {EvidenceCoverage::partial(std::nullopt, 0, 1, std::vector<std::string>(33, "n")), "coverage notes exceed 32 entries (was 33)"},
      {EvidenceCoverage::partial(std::nullopt, 0, 1, std::vector<std::string>(32, std::string(300, 'n'))), "coverage notes exceed 8192 UTF-8 bytes (was 9600)"},
      {EvidenceCoverage::partial(std::nullopt, 0, 1, {"a", "b", "c", std::string(1025, 'n')}), "notes[3] exceeds 1024 UTF-8 bytes (was 1025)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errorText(cases[i].coverage), cases[i].expected) << "case " << i;
  }
  // Unavailable coverage records zero observed and the whole expected count as omitted, with the
  // reason trimmed. With no expected count, the omitted count is zero.
  auto unavailable = *EvidenceCoverage::unavailable(5, " gone ");
  EXPECT_EQ(unavailable.observedCount(), 0);
  EXPECT_EQ(unavailable.omittedCount(), 5);
  EXPECT_EQ(unavailable.notes(), std::vector<std::string>{"gone"});
  EXPECT_EQ(EvidenceCoverage::unavailable(std::nullopt, "r")->omittedCount(), 0);
}

// Zero, negative zero and the upper bound itself are accepted. Half a second over the bound, a
// negative value, NaN and infinity all give the same message.
TEST(EvidenceFreshness, ShapesAndBounds) {
  const std::string ageReason =
      "invalid evidence freshness policy: maximumAge requires one finite duration between 0 and "
      "315360000.0 seconds";
  for (double ok : {0.0, -0.0, 315360000.0}) {
    EXPECT_TRUE(EvidenceFreshnessPolicy::maximumAge(ok, false).has_value()) << ok;
  }
  for (double bad : {315360000.5, -1.0, kNaN, kInf}) {
    EXPECT_EQ(EvidenceFreshnessPolicy::maximumAge(bad, false).error().description(), ageReason);
  }
  EXPECT_EQ(EvidenceFreshnessPolicy::valid(kInf, false).error().description(),
            "validUntil must be a finite timestamp");
  // A kind given a value it does not take is refused, whether the extra value is a deadline on
  // neverExpires or a duration next to a validUntil deadline.
  EXPECT_EQ(EvidenceFreshnessPolicy::make(EvidenceFreshnessKind::neverExpires, std::nullopt, 5.0, false)
                .error()
                .description(),
            "invalid evidence freshness policy: neverExpires must not carry an age or deadline");
  EXPECT_EQ(EvidenceFreshnessPolicy::make(EvidenceFreshnessKind::validUntil, 1.0, 5.0, false)
                .error()
                .description(),
            "invalid evidence freshness policy: validUntil requires one deadline and no duration");
}

// Builds a valid record with fixed id, summary, provenance and complete coverage of one. Only the
// state, the stored revision and digest, the policy and the observation time (1000 unless given)
// vary.
EvidenceRecord record(EvidenceState state, std::optional<std::string_view> revision,
                      std::optional<std::string_view> digest, EvidencePolicy policy,
                      Instant observedAt = 1000) {
  return *EvidenceRecord::make("r1", state, "summary", *EvidenceProvenance::make("c", "k", std::nullopt),
                               observedAt, revision, digest, std::move(policy),
                               *EvidenceCoverage::complete(1));
}

// A maximumAge policy of the given length, with the source-change flag and identity requirement
// chosen by the caller.
EvidencePolicy agePolicy(double seconds, bool onChange,
                         EvidenceSourceIdentityRequirement req = EvidenceSourceIdentityRequirement::none) {
  return EvidencePolicy(*EvidenceFreshnessPolicy::maximumAge(seconds, onChange), req);
}

// The table fixes this precedence. A stored conflict wins even over an infinite instant and a
// mismatched identity. A non-finite instant is invalid. A missing required identity is invalid,
// even at 5000, where a one-second age would otherwise be stale. Age and deadline bounds are
// inclusive: observed at 1000 with 60 seconds is fresh at 1060 and stale at 1060.001. Source
// change matters only when the flag is set and a stored value exists to compare.
TEST(EvidencePolicy, EvaluationPrecedence) {
  using S = EvidenceState;
  using R = EvidenceSourceIdentityRequirement;
  const auto never = EvidencePolicy(EvidenceFreshnessPolicy::neverExpires(true), R::none);
  const auto until = EvidencePolicy(*EvidenceFreshnessPolicy::valid(2000, false), R::none);
  struct Case {
    const char* name;
    EvidenceRecord rec;
    Instant at;
    std::optional<std::string_view> revision;
    std::optional<std::string_view> digest;
    S expected;
  };
  // 1025 bytes, long enough that evaluation refuses it as a current revision.
  const std::string longRevision(1025, 'r');
  const std::vector<Case> cases = {
      {"stored conflict wins", record(S::conflict, std::nullopt, std::nullopt, agePolicy(1, true, R::revisionAndDigest)), kInf, "x", "y", S::conflict},
      {"infinite instant", record(S::satisfied, "a", "d", never), kInf, std::nullopt, std::nullopt, S::invalid},
      {"NaN instant", record(S::satisfied, "a", "d", never), kNaN, std::nullopt, std::nullopt, S::invalid},
      {"digest only, either", record(S::satisfied, std::nullopt, "d", agePolicy(60, false, R::revisionOrDigest)), 1000, std::nullopt, std::nullopt, S::satisfied},
      {"digest only, both", record(S::satisfied, std::nullopt, "d", agePolicy(60, false, R::revisionAndDigest)), 1000, std::nullopt, std::nullopt, S::invalid},
      {"missing identity beats expiry", record(S::satisfied, std::nullopt, std::nullopt, agePolicy(1, false, R::revisionOrDigest)), 5000, std::nullopt, std::nullopt, S::invalid},
      {"blank current revision", record(S::satisfied, "a", std::nullopt, agePolicy(60, false)), 1000, "  ", std::nullopt, S::invalid},
      {"long current revision", record(S::satisfied, "a", std::nullopt, agePolicy(60, false)), 1000, longRevision, std::nullopt, S::invalid},
      {"trimmed revision matches", record(S::satisfied, "a", std::nullopt, agePolicy(60, true)), 1000, " a ", std::nullopt, S::satisfied},
      {"age exactly", record(S::satisfied, std::nullopt, std::nullopt, agePolicy(60, false)), 1060, std::nullopt, std::nullopt, S::satisfied},
      {"age over", record(S::satisfied, std::nullopt, std::nullopt, agePolicy(60, false)), 1060.001, std::nullopt, std::nullopt, S::stale},
      {"before observation", record(S::satisfied, std::nullopt, std::nullopt, agePolicy(60, false)), 900, std::nullopt, std::nullopt, S::satisfied},
      {"deadline exactly", record(S::satisfied, std::nullopt, std::nullopt, until), 2000, std::nullopt, std::nullopt, S::satisfied},
      {"deadline passed", record(S::satisfied, std::nullopt, std::nullopt, until), 2000.5, std::nullopt, std::nullopt, S::stale},
      {"changed revision", record(S::satisfied, "a", "d", never), 1, "b", std::nullopt, S::stale},
      {"no stored revision", record(S::satisfied, std::nullopt, "d", never), 1, "b", std::nullopt, S::satisfied},
      {"changed digest", record(S::satisfied, "a", "d", never), 1, "a", "e", S::stale},
      {"both match", record(S::satisfied, "a", "d", never), 1, "a", "d", S::satisfied},
      {"change ignored without flag", record(S::satisfied, "a", "d", agePolicy(60, false)), 1000, "b", "e", S::satisfied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rec.evaluatedState(c.at, c.revision, c.digest), c.expected) << c.name;
  }
  // Another policy's freshness decides when evaluated under it.
  auto rec = record(S::satisfied, std::nullopt, std::nullopt, agePolicy(60, false));
  // The record's own 60-second policy is not used here. Under the deadline of 2000, instant 1500
  // is satisfied; under a one-second age, 1500 − 1000 = 500 is stale.
  EXPECT_EQ(until.evaluate(rec, 1500, std::nullopt, std::nullopt), S::satisfied);
  EXPECT_EQ(agePolicy(1, false).evaluate(rec, 1500, std::nullopt, std::nullopt), S::stale);
}

// Each field check reports its own message. The padded id is accepted because it is trimmed before
// the blank check.
TEST(EvidenceRecord, FieldRules) {
  const auto policy = agePolicy(60, false);
  const auto prov = *EvidenceProvenance::make("c", "k", std::nullopt);
  const auto cov = *EvidenceCoverage::complete(1);
  const auto make = [&](std::string_view id, std::string_view summary, Instant at,
                        std::optional<std::string_view> digest) {
    auto r = EvidenceRecord::make(id, EvidenceState::satisfied, summary, prov, at, std::nullopt,
                                  digest, policy, cov);
    return r ? std::string("ok") : r.error().description();
  };
  EXPECT_EQ(make(std::string(257, 'i'), "s", 1, std::nullopt), "id exceeds 256 UTF-8 bytes (was 257)");
  EXPECT_EQ(make("i", " ", 1, std::nullopt), "summary must not be empty");
  EXPECT_EQ(make("i", "s", kInf, std::nullopt), "observedAt must be a finite timestamp");
  EXPECT_EQ(make("i", "s", 1, " "), "sourceDigest must not be empty");
  EXPECT_EQ(make(" i ", "s", 1, std::nullopt), "ok");
}

// Dereferences the parse result; every input here is literal, well-formed JSON.
json::Value parsed(const std::string& text) { return *json::parse(text); }

// The canonical text sorts keys and leaves out absent optionals such as revision, digest and
// provenance location. Empty notes still appear as []. Decoding that text gives a record equal to
// the original.
TEST(EvidenceJson, RoundTripsAndDecodesThroughTheConstructors) {
  auto rec = record(EvidenceState::satisfied, std::nullopt, std::nullopt, agePolicy(60, true));
  const std::string text = *pluginCanonicalJSON(toJson(rec));
  EXPECT_EQ(text,
            R"({"coverage":{"expectedCount":1,"level":"complete","notes":[],"observedCount":1,"omittedCount":0},)"
            R"("id":"r1","observedAt":1000,"policy":{"freshness":{"invalidateOnSourceChange":true,"kind":"maximumAge","maximumAgeSeconds":60},)"
            R"("sourceIdentityRequirement":"none"},"provenance":{"collectorID":"c","sourceKind":"k"},"state":"satisfied","summary":"summary"})");
  auto back = recordFromJson(parsed(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rec);

  // Coverage is decoded (and fails) before the record's own blank id.
  auto bad = parsed(text);
  bad.set("id", json::Value::string(" "));
  // The replacement coverage is partial with no omissions and no note. It fails as a constructor
  // error, not a JSON shape error.
  bad.set("coverage", parsed(R"({"level":"partial","observedCount":1,"omittedCount":0})"));
  auto failed = recordFromJson(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::get<OrvexEvidenceError>(failed.error()).kind, Err::Kind::InconsistentCoverage);

  // Null notes and the unknown "extra" key are both accepted; notes come back empty.
  auto coverage = coverageFromJson(parsed(R"({"level":"complete","expectedCount":2,"observedCount":2,"omittedCount":0,"notes":null,"extra":1})"));
  ASSERT_TRUE(coverage.has_value());
  EXPECT_TRUE(coverage->notes().empty());
  EXPECT_FALSE(freshnessFromJson(parsed(R"({"kind":"neverExpires"})")).has_value());
  // An unknown kind text is a shape fault of the JSON, not a constructor error.
  EXPECT_TRUE(std::holds_alternative<EvidenceJsonError>(
      freshnessFromJson(parsed(R"({"kind":"forever","invalidateOnSourceChange":true})")).error()));
}

// allCases yields states in declaration order, and raw-value lookup is case-sensitive, so
// "Complete" is not found.
TEST(EvidenceEnums, RawValuesInOrder) {
  std::vector<std::string> names;
  for (auto s : allCases<EvidenceState>()) names.emplace_back(rawValue(s));
  EXPECT_EQ(names, (std::vector<std::string>{"satisfied", "blocking", "stale", "unknown", "conflict", "invalid"}));
  EXPECT_EQ(fromRawValue<EvidenceSourceIdentityRequirement>("revisionOrDigest"),
            EvidenceSourceIdentityRequirement::revisionOrDigest);
  EXPECT_FALSE(fromRawValue<EvidenceCoverageLevel>("Complete").has_value());
}

}  // namespace
}  // namespace orvex::plugins
