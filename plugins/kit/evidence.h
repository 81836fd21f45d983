// The evidence model: validated values describing one observation (how much
// was seen, from where, how long it may be trusted), the record built from
// them, and the pure evaluation of a record at an instant. Every value is
// valid by construction (factories return errors, never half-built values)
// and immutable, so any thread may read one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::plugins {

// Seconds relative to 2001-01-01T00:00:00Z.
using Instant = double;
// Adding this to an Instant gives seconds since the Unix epoch, and subtracting it goes the other
// way: Instant 0 is Unix time 978,307,200 and Instant 60 is 978,307,260.
inline constexpr double kUnixSecondsAt2001 = 978'307'200.0;

// The text limits are counts of encoded UTF-8 bytes, not of characters, so 100 three-byte
// characters use 300 bytes of an allowance.
struct EvidenceLimits {
  static constexpr std::int64_t identifierUTF8Bytes = 256;
  static constexpr std::int64_t summaryUTF8Bytes = 4096;
  static constexpr std::int64_t collectorIDUTF8Bytes = 256;
  static constexpr std::int64_t sourceKindUTF8Bytes = 128;
  static constexpr std::int64_t sourceLocatorUTF8Bytes = 4096;
  static constexpr std::int64_t sourceRevisionUTF8Bytes = 1024;
  static constexpr std::int64_t sourceDigestUTF8Bytes = 1024;
  static constexpr std::int64_t coverageCount = 1'000'000;
  static constexpr std::int64_t coverageNoteCount = 32;
  static constexpr std::int64_t coverageNoteUTF8Bytes = 1024;
  // The per-note and total limits are separate: 32 notes of 1024 bytes would come to 32,768 bytes,
  // well over the 8192-byte total, so the total can bind while every single note is within its own
  // limit.
  static constexpr std::int64_t coverageNotesTotalUTF8Bytes = 8192;
  // This pair is the range that invalidCapacity reports as its minimum and maximum.
  static constexpr std::int64_t minimumFileIdentityCacheCapacity = 1;
  static constexpr std::int64_t maximumFileIdentityCacheCapacity = 4096;
  // 3650 days of exactly 86,400 seconds gives 315,360,000; leap days and leap seconds are not
  // counted.
  static constexpr double maximumFreshnessSeconds = 315'360'000.0;  // 3650 days
};

// One error type for every validation failure: kind selects the case, and text plus up to three
// integers carry its details, so callers can branch on kind or show description().
struct OrvexEvidenceError {
  enum class Kind {
    EmptyField,
    FieldTooLong,
    InvalidCount,
    InvalidCapacity,
    CountOverflow,
    TooManyCoverageNotes,
    CoverageNotesTooLarge,
    InconsistentCoverage,
    InvalidFreshness,
    InvalidTimestamp,
  };
  Kind kind = Kind::EmptyField;
  std::string text;  // the field name, or the reason of the two reason cases
  std::int64_t first = 0;   // maximum / value / maximumUTF8Bytes, by case
  std::int64_t second = 0;  // actual / maximum / minimum, by case
  std::int64_t third = 0;   // maximum of InvalidCapacity

  // The parameters of each factory map in order onto text, first, second and third:
  // fieldTooLong("summary", 4096, 5000) gives text "summary", first 4096 and second 5000.
  static OrvexEvidenceError emptyField(std::string field);
  static OrvexEvidenceError fieldTooLong(std::string field, std::int64_t maximumUTF8Bytes,
                                         std::int64_t actualUTF8Bytes);
  static OrvexEvidenceError invalidCount(std::string field, std::int64_t value,
                                         std::int64_t maximum);
  // This is the only case that uses all three numbers: the value, then the minimum, then the
  // maximum, for example 0 against the cache capacity range 1 to 4096.
  static OrvexEvidenceError invalidCapacity(std::string field, std::int64_t value,
                                            std::int64_t minimum, std::int64_t maximum);
  static OrvexEvidenceError countOverflow(std::string field);
  static OrvexEvidenceError tooManyCoverageNotes(std::int64_t maximum, std::int64_t actual);
  static OrvexEvidenceError coverageNotesTooLarge(std::int64_t maximumUTF8Bytes,
                                                  std::int64_t actualUTF8Bytes);
  static OrvexEvidenceError inconsistentCoverage(std::string reason);
  static OrvexEvidenceError invalidFreshness(std::string reason);
  static OrvexEvidenceError invalidTimestamp(std::string field);

  std::string description() const;
  // The defaulted equality compares kind, text and all three integers, so two errors are equal
  // only when every slot matches.
  bool operator==(const OrvexEvidenceError&) const = default;
};

// Holds either a validated T or the error that stopped it; check it before dereferencing, as the
// decoders in evidence_json.cpp do.
template <typename T>
using EvidenceResult = std::expected<T, OrvexEvidenceError>;

// The bounded-text rule: size measured before trimming, blank refused,
// trimmed text returned.
EvidenceResult<std::string> validatedEvidenceText(std::string_view text, std::string_view field,
                                                  std::int64_t maximumUTF8Bytes);

// The JSON spellings come from rawValue, and the decoders find cases through allCases. A new
// enumerator must therefore go into both its rawValue switch and its allCases list, or it can be
// written but never read back.
enum class EvidenceCoverageLevel { complete, partial, unavailable };
enum class EvidenceFreshnessKind { neverExpires, maximumAge, validUntil };
enum class EvidenceSourceIdentityRequirement { none, revisionOrDigest, revisionAndDigest };
// Serves both as the state stored on a record and as the result of evaluating a record.
enum class EvidenceState { satisfied, blocking, stale, unknown, conflict, invalid };

// Each overload returns a view of a string literal, so the view stays valid for the whole run of
// the program.
std::string_view rawValue(EvidenceCoverageLevel v);
std::string_view rawValue(EvidenceFreshnessKind v);
std::string_view rawValue(EvidenceSourceIdentityRequirement v);
std::string_view rawValue(EvidenceState v);
// Only the four specializations below are defined, so allCases for any other type fails at link
// time.
template <typename E>
const std::vector<E>& allCases();
template <>
const std::vector<EvidenceCoverageLevel>& allCases<EvidenceCoverageLevel>();
template <>
const std::vector<EvidenceFreshnessKind>& allCases<EvidenceFreshnessKind>();
template <>
const std::vector<EvidenceSourceIdentityRequirement>& allCases<EvidenceSourceIdentityRequirement>();
template <>
const std::vector<EvidenceState>& allCases<EvidenceState>();

// A linear scan that compares the exact, case-sensitive spelling: "partial" yields
// EvidenceCoverageLevel::partial, while "Partial" yields nullopt.
template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
  for (E e : allCases<E>()) {
    if (rawValue(e) == text) return e;
  }
  return std::nullopt;
}

// Records how much of a source one observation saw. Values come only from the static factories,
// because the default constructor is private; copies of a made value are the only other way to get
// one.
class EvidenceCoverage {
 public:
  static EvidenceResult<EvidenceCoverage> make(EvidenceCoverageLevel level,
                                               std::optional<std::int64_t> expectedCount,
                                               std::int64_t observedCount,
                                               std::int64_t omittedCount,
                                               std::vector<std::string> notes);
  static EvidenceResult<EvidenceCoverage> complete(std::int64_t observedCount);
  static EvidenceResult<EvidenceCoverage> partial(std::optional<std::int64_t> expectedCount,
                                                  std::int64_t observedCount,
                                                  std::int64_t omittedCount,
                                                  std::vector<std::string> notes);
  static EvidenceResult<EvidenceCoverage> unavailable(std::optional<std::int64_t> expectedCount,
                                                      std::string_view reason);

  EvidenceCoverageLevel level() const { return level_; }
  std::optional<std::int64_t> expectedCount() const { return expectedCount_; }
  std::int64_t observedCount() const { return observedCount_; }
  std::int64_t omittedCount() const { return omittedCount_; }
  const std::vector<std::string>& notes() const { return notes_; }
  bool operator==(const EvidenceCoverage& other) const;

 private:
  // Private, so outside code can never create a coverage value that has skipped make.
  EvidenceCoverage() = default;
  EvidenceCoverageLevel level_ = EvidenceCoverageLevel::complete;
  // Absent when the expected total is not known; the JSON encoder then leaves the key out.
  std::optional<std::int64_t> expectedCount_;
  std::int64_t observedCount_ = 0;
  std::int64_t omittedCount_ = 0;
  std::vector<std::string> notes_;
};

// kind selects which of the two optional fields applies, and the flag is carried alongside for
// evaluation.
class EvidenceFreshnessPolicy {
 public:
  static EvidenceResult<EvidenceFreshnessPolicy> make(EvidenceFreshnessKind kind,
                                                      std::optional<double> maximumAgeSeconds,
                                                      std::optional<Instant> validUntil,
                                                      bool invalidateOnSourceChange);
  // Returns a plain value rather than a result, because its only input is a flag and so nothing
  // can fail.
  static EvidenceFreshnessPolicy neverExpires(bool invalidateOnSourceChange);
  static EvidenceResult<EvidenceFreshnessPolicy> maximumAge(double seconds,
                                                            bool invalidateOnSourceChange);
  // until is an Instant, counted in seconds since 2001, so a Unix time must have
  // kUnixSecondsAt2001 subtracted first.
  static EvidenceResult<EvidenceFreshnessPolicy> valid(Instant until,
                                                       bool invalidateOnSourceChange);

  EvidenceFreshnessKind kind() const { return kind_; }
  std::optional<double> maximumAgeSeconds() const { return maximumAgeSeconds_; }
  std::optional<Instant> validUntil() const { return validUntil_; }
  bool invalidateOnSourceChange() const { return invalidateOnSourceChange_; }
  bool operator==(const EvidenceFreshnessPolicy&) const = default;

 private:
  EvidenceFreshnessPolicy() = default;
  EvidenceFreshnessKind kind_ = EvidenceFreshnessKind::neverExpires;
  std::optional<double> maximumAgeSeconds_;
  std::optional<Instant> validUntil_;
  bool invalidateOnSourceChange_ = false;
};

// make copies the given views into the std::string members, so the result never borrows from the
// caller's buffers, such as a parsed JSON document.
class EvidenceProvenance {
 public:
  static EvidenceResult<EvidenceProvenance> make(std::string_view collectorID,
                                                 std::string_view sourceKind,
                                                 std::optional<std::string_view> sourceLocator);
  const std::string& collectorID() const { return collectorID_; }
  const std::string& sourceKind() const { return sourceKind_; }
  const std::optional<std::string>& sourceLocator() const { return sourceLocator_; }
  bool operator==(const EvidenceProvenance& other) const;

 private:
  EvidenceProvenance() = default;
  std::string collectorID_;
  std::string sourceKind_;
  std::optional<std::string> sourceLocator_;
};

// Needed because EvidencePolicy::evaluate takes a record by reference while EvidenceRecord holds
// an EvidencePolicy by value, so the policy class has to be complete first.
class EvidenceRecord;

class EvidencePolicy {
 public:
  // Public and infallible: it only combines an already-made freshness policy with an enum value,
  // so there is nothing left to check.
  EvidencePolicy(EvidenceFreshnessPolicy freshness,
                 EvidenceSourceIdentityRequirement sourceIdentityRequirement)
      : freshness_(std::move(freshness)), requirement_(sourceIdentityRequirement) {}
  const EvidenceFreshnessPolicy& freshness() const { return freshness_; }
  EvidenceSourceIdentityRequirement sourceIdentityRequirement() const { return requirement_; }

  // This policy applied to `record` at `at`; never fails: what cannot be
  // judged is `invalid`.
  EvidenceState evaluate(const EvidenceRecord& record, Instant at,
                         std::optional<std::string_view> currentSourceRevision,
                         std::optional<std::string_view> currentSourceDigest) const;
  bool operator==(const EvidencePolicy&) const = default;

 private:
  EvidenceFreshnessPolicy freshness_;
  EvidenceSourceIdentityRequirement requirement_;
};

// One observation with everything needed to judge it later: its recorded state, where it came
// from, the source identity when it was observed, and the policy and coverage that apply to it.
class EvidenceRecord {
 public:
  // The views are copied into owned strings. sourceRevision and sourceDigest describe the source
  // as it was when observed.
  static EvidenceResult<EvidenceRecord> make(std::string_view id, EvidenceState state,
                                             std::string_view summary,
                                             EvidenceProvenance provenance, Instant observedAt,
                                             std::optional<std::string_view> sourceRevision,
                                             std::optional<std::string_view> sourceDigest,
                                             EvidencePolicy policy, EvidenceCoverage coverage);

  const std::string& id() const { return id_; }
  EvidenceState state() const { return state_; }
  const std::string& summary() const { return summary_; }
  const EvidenceProvenance& provenance() const { return provenance_; }
  Instant observedAt() const { return observedAt_; }
  const std::optional<std::string>& sourceRevision() const { return sourceRevision_; }
  const std::optional<std::string>& sourceDigest() const { return sourceDigest_; }
  const EvidencePolicy& policy() const { return policy_; }
  const EvidenceCoverage& coverage() const { return coverage_; }

  // Always judges the record by the policy it was made with, passing *this. The current revision
  // and digest describe the source as it is now and are passed through unchanged.
  EvidenceState evaluatedState(Instant at, std::optional<std::string_view> currentSourceRevision,
                               std::optional<std::string_view> currentSourceDigest) const {
    return policy_.evaluate(*this, at, currentSourceRevision, currentSourceDigest);
  }
  bool operator==(const EvidenceRecord& other) const;

 private:
  // These three members are initialized here because this class cannot default-construct any of
  // them: the default constructors of two are private, and EvidencePolicy has none. The other
  // members start from the defaults below.
  EvidenceRecord(EvidenceProvenance provenance, EvidencePolicy policy, EvidenceCoverage coverage)
      : provenance_(std::move(provenance)),
        policy_(std::move(policy)),
        coverage_(std::move(coverage)) {}
  std::string id_;
  EvidenceState state_ = EvidenceState::unknown;
  std::string summary_;
  EvidenceProvenance provenance_;
  // Counted in Instant seconds since 2001, not in Unix seconds.
  Instant observedAt_ = 0;
  std::optional<std::string> sourceRevision_;
  std::optional<std::string> sourceDigest_;
  EvidencePolicy policy_;
  EvidenceCoverage coverage_;
};

}  // namespace orvex::plugins
