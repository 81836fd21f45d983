#include "plugins/kit/evidence.h"

#include <cmath>
#include <utility>

#include "plugins/kit/unicode_text.h"

namespace orvex::plugins {

namespace {

using Err = OrvexEvidenceError;

// Packs a kind, a text and up to three numbers; description reads first, second and third in an
// order that depends on the kind.
OrvexEvidenceError make(Err::Kind kind, std::string text, std::int64_t first = 0,
                        std::int64_t second = 0, std::int64_t third = 0) {
  return OrvexEvidenceError{kind, std::move(text), first, second, third};
}

// Two absent values are equal; one present and one absent are not. Present values compare with
// canonicallyEqual.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || canonicallyEqual(*a, *b);
}

// An absent text passes as absent. A present one must pass validatedEvidenceText and is kept in
// its trimmed form.
EvidenceResult<std::optional<std::string>> optionalText(std::optional<std::string_view> text,
                                                        std::string_view field,
                                                        std::int64_t limit) {
  if (!text) return std::optional<std::string>{};
  auto checked = validatedEvidenceText(*text, field, limit);
  if (!checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

}  // namespace

Err Err::emptyField(std::string field) { return make(Kind::EmptyField, std::move(field)); }
Err Err::fieldTooLong(std::string field, std::int64_t maximum, std::int64_t actual) {
  return make(Kind::FieldTooLong, std::move(field), maximum, actual);
}
Err Err::invalidCount(std::string field, std::int64_t value, std::int64_t maximum) {
  return make(Kind::InvalidCount, std::move(field), value, maximum);
}
Err Err::invalidCapacity(std::string field, std::int64_t value, std::int64_t minimum,
                         std::int64_t maximum) {
  return make(Kind::InvalidCapacity, std::move(field), value, minimum, maximum);
}
Err Err::countOverflow(std::string field) { return make(Kind::CountOverflow, std::move(field)); }
Err Err::tooManyCoverageNotes(std::int64_t maximum, std::int64_t actual) {
  return make(Kind::TooManyCoverageNotes, {}, maximum, actual);
}
Err Err::coverageNotesTooLarge(std::int64_t maximum, std::int64_t actual) {
  return make(Kind::CoverageNotesTooLarge, {}, maximum, actual);
}
Err Err::inconsistentCoverage(std::string reason) {
  return make(Kind::InconsistentCoverage, std::move(reason));
}
Err Err::invalidFreshness(std::string reason) {
  return make(Kind::InvalidFreshness, std::move(reason));
}
Err Err::invalidTimestamp(std::string field) {
  return make(Kind::InvalidTimestamp, std::move(field));
}

// What the numbers mean depends on the kind. For InvalidCount, first is the value and second the
// maximum; for FieldTooLong, first is the maximum and second the actual size; InvalidCapacity uses
// all three.
std::string Err::description() const {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::EmptyField:
      return text + " must not be empty";
    case Kind::FieldTooLong:
      return text + " exceeds " + n(first) + " UTF-8 bytes (was " + n(second) + ")";
    case Kind::InvalidCount:
      return text + " must be between 0 and " + n(second) + " (was " + n(first) + ")";
    case Kind::InvalidCapacity:
      return text + " must be between " + n(second) + " and " + n(third) + " (was " + n(first) +
             ")";
    case Kind::CountOverflow:
      return text + " overflowed";
    case Kind::TooManyCoverageNotes:
      return "coverage notes exceed " + n(first) + " entries (was " + n(second) + ")";
    case Kind::CoverageNotesTooLarge:
      return "coverage notes exceed " + n(first) + " UTF-8 bytes (was " + n(second) + ")";
    case Kind::InconsistentCoverage:
      return "inconsistent evidence coverage: " + text;
    case Kind::InvalidFreshness:
      return "invalid evidence freshness policy: " + text;
    case Kind::InvalidTimestamp:
      return text + " must be a finite timestamp";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

EvidenceResult<std::string> validatedEvidenceText(std::string_view text, std::string_view field,
                                                  std::int64_t maximumUTF8Bytes) {
  // The limit applies to the untrimmed bytes, so surrounding whitespace counts against it: with a
  // limit of 4, "  ab  " (6 bytes) fails even though "ab" would fit.
  const auto size = static_cast<std::int64_t>(text.size());
  if (size > maximumUTF8Bytes) {
    return std::unexpected(Err::fieldTooLong(std::string(field), maximumUTF8Bytes, size));
  }
  // Text made only of whitespace and newlines trims to nothing and fails as emptyField.
  std::string_view trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::unexpected(Err::emptyField(std::string(field)));
  return std::string(trimmed);
}

// ---- coverage ----

EvidenceResult<EvidenceCoverage> EvidenceCoverage::make(EvidenceCoverageLevel level,
                                                        std::optional<std::int64_t> expected,
                                                        std::int64_t observed,
                                                        std::int64_t omitted,
                                                        std::vector<std::string> notes) {
  constexpr std::int64_t kMax = EvidenceLimits::coverageCount;
  // Negative counts are refused first, each under its own field name, before any sum is formed.
  if (expected && *expected < 0) return std::unexpected(Err::invalidCount("expectedCount", *expected, kMax));
  if (observed < 0) return std::unexpected(Err::invalidCount("observedCount", observed, kMax));
  if (omitted < 0) return std::unexpected(Err::invalidCount("omittedCount", omitted, kMax));
  std::int64_t accounted = 0;
  // With both counts non-negative, the sum can overflow only near INT64_MAX. It is caught here,
  // before the range checks, which would otherwise compare a wrapped value.
  if (__builtin_add_overflow(observed, omitted, &accounted)) {
    return std::unexpected(Err::countOverflow("observedCount + omittedCount"));
  }
  // Each count, and then their sum, must be at most EvidenceLimits::coverageCount; the first one
  // out of range is reported.
  if (expected && *expected > kMax) return std::unexpected(Err::invalidCount("expectedCount", *expected, kMax));
  if (observed > kMax) return std::unexpected(Err::invalidCount("observedCount", observed, kMax));
  if (omitted > kMax) return std::unexpected(Err::invalidCount("omittedCount", omitted, kMax));
  if (accounted > kMax) return std::unexpected(Err::invalidCount("accountedCount", accounted, kMax));
  const auto noteCount = static_cast<std::int64_t>(notes.size());
  // The number of notes is checked before any note is validated.
  if (noteCount > EvidenceLimits::coverageNoteCount) {
    return std::unexpected(Err::tooManyCoverageNotes(EvidenceLimits::coverageNoteCount, noteCount));
  }
  std::int64_t totalBytes = 0;
  std::vector<std::string> trimmed;
  trimmed.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Each note is validated under its index name, for example notes[2], and trimmed; its trimmed
    // size counts toward the total.
    auto note = validatedEvidenceText(notes[i], "notes[" + std::to_string(i) + "]",
                                      EvidenceLimits::coverageNoteUTF8Bytes);
    if (!note) return std::unexpected(note.error());
    if (__builtin_add_overflow(totalBytes, static_cast<std::int64_t>(note->size()), &totalBytes)) {
      return std::unexpected(Err::countOverflow("coverage note bytes"));
    }
    trimmed.push_back(std::move(*note));
  }
  // The total limit is on trimmed bytes, while the limit for each note applies before trimming.
  if (totalBytes > EvidenceLimits::coverageNotesTotalUTF8Bytes) {
    return std::unexpected(
        Err::coverageNotesTooLarge(EvidenceLimits::coverageNotesTotalUTF8Bytes, totalBytes));
  }
  // When expected is known, observed + omitted must equal it: expected 10, observed 7, omitted 3
  // passes, while omitted 2 fails. An unknown expected count skips this check.
  if (expected && *expected != accounted) {
    return std::unexpected(
        Err::inconsistentCoverage("observedCount + omittedCount must equal expectedCount"));
  }
  switch (level) {
    case EvidenceCoverageLevel::complete:
      // Complete needs a known expected count and no omissions; with the sum check above, this
      // forces observed to equal expected.
      if (!expected || omitted != 0) {
        return std::unexpected(Err::inconsistentCoverage(
            "complete coverage requires a known expected count and no omissions"));
      }
      break;
    case EvidenceCoverageLevel::partial:
      // Partial must say why it is partial, through omissions or at least one note. An unknown
      // expected count is allowed here.
      if (omitted == 0 && trimmed.empty()) {
        return std::unexpected(Err::inconsistentCoverage(
            "partial coverage must disclose omissions or a limiting note"));
      }
      break;
    case EvidenceCoverageLevel::unavailable:
      // Unavailable needs zero observations and at least one note as its reason.
      if (observed != 0 || trimmed.empty()) {
        return std::unexpected(Err::inconsistentCoverage(
            "unavailable coverage requires zero observations and a reason"));
      }
      break;
  }
  // Fields are set only after every check has passed, so a failed make produces no half-built
  // coverage.
  EvidenceCoverage c;
  c.level_ = level;
  c.expectedCount_ = expected;
  c.observedCount_ = observed;
  c.omittedCount_ = omitted;
  c.notes_ = std::move(trimmed);
  return c;
}

EvidenceResult<EvidenceCoverage> EvidenceCoverage::complete(std::int64_t observedCount) {
  // complete(5) gives expected 5, observed 5 and omitted 0; a negative or over-limit count fails
  // inside make.
  return make(EvidenceCoverageLevel::complete, observedCount, observedCount, 0, {});
}

EvidenceResult<EvidenceCoverage> EvidenceCoverage::partial(std::optional<std::int64_t> expected,
                                                           std::int64_t observed,
                                                           std::int64_t omitted,
                                                           std::vector<std::string> notes) {
  return make(EvidenceCoverageLevel::partial, expected, observed, omitted, std::move(notes));
}

EvidenceResult<EvidenceCoverage> EvidenceCoverage::unavailable(std::optional<std::int64_t> expected,
                                                               std::string_view reason) {
  // With expected 8, all 8 count as omitted and observed is 0; with no expected count, omitted is
  // 0. The reason becomes the required note, so a blank reason fails as emptyField on notes[0].
  return make(EvidenceCoverageLevel::unavailable, expected, 0, expected.value_or(0),
              {std::string(reason)});
}

// Level and counts compare exactly; notes compare in order with canonicallyEqual.
bool EvidenceCoverage::operator==(const EvidenceCoverage& other) const {
  if (level_ != other.level_ || expectedCount_ != other.expectedCount_ ||
      observedCount_ != other.observedCount_ || omittedCount_ != other.omittedCount_ ||
      notes_.size() != other.notes_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    if (!canonicallyEqual(notes_[i], other.notes_[i])) return false;
  }
  return true;
}

// ---- freshness ----

EvidenceResult<EvidenceFreshnessPolicy> EvidenceFreshnessPolicy::make(
    EvidenceFreshnessKind kind, std::optional<double> age, std::optional<Instant> until,
    bool invalidateOnSourceChange) {
  // Each kind accepts only its own parameter: neither an age nor a deadline, exactly an age, or
  // exactly a deadline.
  switch (kind) {
    case EvidenceFreshnessKind::neverExpires:
      if (age || until) {
        return std::unexpected(
            Err::invalidFreshness("neverExpires must not carry an age or deadline"));
      }
      break;
    case EvidenceFreshnessKind::maximumAge:
      // The age must be finite and between 0 and maximumFreshnessSeconds inclusive, and no
      // deadline may be given; NaN fails the isfinite test.
      if (!age || !std::isfinite(*age) || *age < 0 ||
          *age > EvidenceLimits::maximumFreshnessSeconds || until) {
        return std::unexpected(Err::invalidFreshness(
            "maximumAge requires one finite duration between 0 and 315360000.0 seconds"));
      }
      break;
    case EvidenceFreshnessKind::validUntil:
      if (age || !until) {
        return std::unexpected(
            Err::invalidFreshness("validUntil requires one deadline and no duration"));
      }
      // A non-finite deadline fails as invalidTimestamp rather than invalidFreshness.
      if (!std::isfinite(*until)) return std::unexpected(Err::invalidTimestamp("validUntil"));
      break;
  }
  EvidenceFreshnessPolicy p;
  p.kind_ = kind;
  p.maximumAgeSeconds_ = age;
  p.validUntil_ = until;
  p.invalidateOnSourceChange_ = invalidateOnSourceChange;
  return p;
}

EvidenceFreshnessPolicy EvidenceFreshnessPolicy::neverExpires(bool invalidateOnSourceChange) {
  EvidenceFreshnessPolicy p;
  p.invalidateOnSourceChange_ = invalidateOnSourceChange;
  return p;
}

EvidenceResult<EvidenceFreshnessPolicy> EvidenceFreshnessPolicy::maximumAge(
    double seconds, bool invalidateOnSourceChange) {
  return make(EvidenceFreshnessKind::maximumAge, seconds, std::nullopt, invalidateOnSourceChange);
}

EvidenceResult<EvidenceFreshnessPolicy> EvidenceFreshnessPolicy::valid(
    Instant until, bool invalidateOnSourceChange) {
  return make(EvidenceFreshnessKind::validUntil, std::nullopt, until, invalidateOnSourceChange);
}

// ---- provenance ----

EvidenceResult<EvidenceProvenance> EvidenceProvenance::make(
    std::string_view collectorID, std::string_view sourceKind,
    std::optional<std::string_view> sourceLocator) {
  // The collector and the source kind are required. The locator may be absent, but when present it
  // must be non-empty after trimming and within its limit.
  auto collector =
      validatedEvidenceText(collectorID, "collectorID", EvidenceLimits::collectorIDUTF8Bytes);
  if (!collector) return std::unexpected(collector.error());
  auto kind = validatedEvidenceText(sourceKind, "sourceKind", EvidenceLimits::sourceKindUTF8Bytes);
  if (!kind) return std::unexpected(kind.error());
  auto locator =
      optionalText(sourceLocator, "sourceLocator", EvidenceLimits::sourceLocatorUTF8Bytes);
  if (!locator) return std::unexpected(locator.error());
  EvidenceProvenance p;
  p.collectorID_ = std::move(*collector);
  p.sourceKind_ = std::move(*kind);
  p.sourceLocator_ = std::move(*locator);
  return p;
}

bool EvidenceProvenance::operator==(const EvidenceProvenance& other) const {
  return canonicallyEqual(collectorID_, other.collectorID_) &&
         canonicallyEqual(sourceKind_, other.sourceKind_) &&
         optionalTextEqual(sourceLocator_, other.sourceLocator_);
}

// ---- record and evaluation ----

EvidenceResult<EvidenceRecord> EvidenceRecord::make(
    std::string_view id, EvidenceState state, std::string_view summary,
    EvidenceProvenance provenance, Instant observedAt,
    std::optional<std::string_view> sourceRevision, std::optional<std::string_view> sourceDigest,
    EvidencePolicy policy, EvidenceCoverage coverage) {
  // Fields are checked in the order id, summary, observedAt, revision, digest, and the first one
  // that fails is the one reported.
  auto checkedID = validatedEvidenceText(id, "id", EvidenceLimits::identifierUTF8Bytes);
  if (!checkedID) return std::unexpected(checkedID.error());
  auto checkedSummary = validatedEvidenceText(summary, "summary", EvidenceLimits::summaryUTF8Bytes);
  if (!checkedSummary) return std::unexpected(checkedSummary.error());
  // A NaN or infinite observedAt fails as invalidTimestamp.
  if (!std::isfinite(observedAt)) return std::unexpected(Err::invalidTimestamp("observedAt"));
  auto revision =
      optionalText(sourceRevision, "sourceRevision", EvidenceLimits::sourceRevisionUTF8Bytes);
  if (!revision) return std::unexpected(revision.error());
  auto digest = optionalText(sourceDigest, "sourceDigest", EvidenceLimits::sourceDigestUTF8Bytes);
  if (!digest) return std::unexpected(digest.error());
  // Provenance, policy and coverage are taken as given; only the text and time fields are checked
  // here.
  EvidenceRecord r(std::move(provenance), std::move(policy), std::move(coverage));
  r.id_ = std::move(*checkedID);
  r.state_ = state;
  r.summary_ = std::move(*checkedSummary);
  r.observedAt_ = observedAt;
  r.sourceRevision_ = std::move(*revision);
  r.sourceDigest_ = std::move(*digest);
  return r;
}

bool EvidenceRecord::operator==(const EvidenceRecord& other) const {
  // Texts compare canonically; state, observedAt, provenance, policy and coverage compare with ==.
  return canonicallyEqual(id_, other.id_) && state_ == other.state_ &&
         canonicallyEqual(summary_, other.summary_) && provenance_ == other.provenance_ &&
         observedAt_ == other.observedAt_ &&
         optionalTextEqual(sourceRevision_, other.sourceRevision_) &&
         optionalTextEqual(sourceDigest_, other.sourceDigest_) && policy_ == other.policy_ &&
         coverage_ == other.coverage_;
}

EvidenceState EvidencePolicy::evaluate(const EvidenceRecord& record, Instant at,
                                       std::optional<std::string_view> currentRevision,
                                       std::optional<std::string_view> currentDigest) const {
  // A record that is not satisfied keeps its own state; only a satisfied record can be turned into
  // invalid or stale.
  if (record.state() != EvidenceState::satisfied) return record.state();
  // A non-finite evaluation time makes the result invalid.
  if (!std::isfinite(at)) return EvidenceState::invalid;
  const bool hasRevision = record.sourceRevision().has_value();
  const bool hasDigest = record.sourceDigest().has_value();
  // The policy's identity requirement is checked against what the record carries:
  // revisionAndDigest needs both, revisionOrDigest needs at least one.
  switch (requirement_) {
    case EvidenceSourceIdentityRequirement::none:
      break;
    case EvidenceSourceIdentityRequirement::revisionOrDigest:
      if (!hasRevision && !hasDigest) return EvidenceState::invalid;
      break;
    case EvidenceSourceIdentityRequirement::revisionAndDigest:
      if (!hasRevision || !hasDigest) return EvidenceState::invalid;
      break;
  }
  // The caller's current revision and digest are validated like stored ones; an over-long or blank
  // value makes the result invalid, not stale.
  auto revision = optionalText(currentRevision, "currentSourceRevision",
                               EvidenceLimits::sourceRevisionUTF8Bytes);
  if (!revision) return EvidenceState::invalid;
  auto digest =
      optionalText(currentDigest, "currentSourceDigest", EvidenceLimits::sourceDigestUTF8Bytes);
  if (!digest) return EvidenceState::invalid;

  switch (freshness_.kind()) {
    case EvidenceFreshnessKind::neverExpires:
      break;
    case EvidenceFreshnessKind::maximumAge:
      // The age is at minus observedAt. Observed at 100 with a maximum of 60: at 161 the age is 61
      // > 60, so stale; at 160 it is still satisfied. An evaluation time earlier than observedAt
      // gives a negative age and stays satisfied.
      if (at - record.observedAt() > *freshness_.maximumAgeSeconds()) return EvidenceState::stale;
      break;
    case EvidenceFreshnessKind::validUntil:
      // Only a time strictly after the deadline is stale; the deadline itself is still satisfied.
      if (at > *freshness_.validUntil()) return EvidenceState::stale;
      break;
  }
  // A change is detected only when both the current value and the recorded value are present; if
  // either side is absent, no comparison is made.
  if (freshness_.invalidateOnSourceChange()) {
    if (*revision && hasRevision && !canonicallyEqual(**revision, *record.sourceRevision())) {
      return EvidenceState::stale;
    }
    if (*digest && hasDigest && !canonicallyEqual(**digest, *record.sourceDigest())) {
      return EvidenceState::stale;
    }
  }
  // Satisfied is returned only after the identity, validation, freshness and source-change checks
  // have all passed.
  return EvidenceState::satisfied;
}

}  // namespace orvex::plugins
