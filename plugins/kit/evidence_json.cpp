/*
 * Converts evidence values to and from the json::Value tree. Each enum has a fixed string spelling
 * from rawValue, and allCases lists the cases that fromRawValue scans when decoding. Encoders
 * build one object per type, nest provenance, policy (with its freshness) and coverage inside a
 * record, and write optional fields only when they are set. Decoders first check shape through
 * small helpers that read keys by type and stop at the first failure. They then pass the fields to
 * the validating factories, so a decoded value meets the same rules as one built in code.
 */
#include "plugins/kit/evidence_json.h"

#include <charconv>
#include <cstdlib>

namespace orvex::plugins {

// ---- raw values ----

std::string_view rawValue(EvidenceCoverageLevel v) {
  // These strings are the JSON wire form that fromRawValue matches against, so changing one
  // spelling makes previously written JSON that uses it fail to decode.
  switch (v) {
    case EvidenceCoverageLevel::complete: return "complete";
    case EvidenceCoverageLevel::partial: return "partial";
    case EvidenceCoverageLevel::unavailable: return "unavailable";
  }
  // Reached only for a value that is none of the listed enumerators, for example one cast from an
  // integer.
  return {};
}
std::string_view rawValue(EvidenceFreshnessKind v) {
  switch (v) {
    case EvidenceFreshnessKind::neverExpires: return "neverExpires";
    case EvidenceFreshnessKind::maximumAge: return "maximumAge";
    case EvidenceFreshnessKind::validUntil: return "validUntil";
  }
  return {};
}
std::string_view rawValue(EvidenceSourceIdentityRequirement v) {
  switch (v) {
    case EvidenceSourceIdentityRequirement::none: return "none";
    case EvidenceSourceIdentityRequirement::revisionOrDigest: return "revisionOrDigest";
    case EvidenceSourceIdentityRequirement::revisionAndDigest: return "revisionAndDigest";
  }
  return {};
}
std::string_view rawValue(EvidenceState v) {
  switch (v) {
    case EvidenceState::satisfied: return "satisfied";
    case EvidenceState::blocking: return "blocking";
    case EvidenceState::stale: return "stale";
    case EvidenceState::unknown: return "unknown";
    case EvidenceState::conflict: return "conflict";
    case EvidenceState::invalid: return "invalid";
  }
  return {};
}

// A function-local static is built once, on the first call, and C++ makes that initialization
// thread-safe; it is returned by reference, so all callers share one vector.
template <>
const std::vector<EvidenceCoverageLevel>& allCases<EvidenceCoverageLevel>() {
  static const std::vector<EvidenceCoverageLevel> cases{
      EvidenceCoverageLevel::complete, EvidenceCoverageLevel::partial,
      EvidenceCoverageLevel::unavailable};
  return cases;
}
template <>
const std::vector<EvidenceFreshnessKind>& allCases<EvidenceFreshnessKind>() {
  static const std::vector<EvidenceFreshnessKind> cases{EvidenceFreshnessKind::neverExpires,
                                                        EvidenceFreshnessKind::maximumAge,
                                                        EvidenceFreshnessKind::validUntil};
  return cases;
}
template <>
const std::vector<EvidenceSourceIdentityRequirement>& allCases<EvidenceSourceIdentityRequirement>() {
  static const std::vector<EvidenceSourceIdentityRequirement> cases{
      EvidenceSourceIdentityRequirement::none, EvidenceSourceIdentityRequirement::revisionOrDigest,
      EvidenceSourceIdentityRequirement::revisionAndDigest};
  return cases;
}
template <>
const std::vector<EvidenceState>& allCases<EvidenceState>() {
  // fromRawValue stops at the first match, but because every spelling differs, the order here
  // never changes what it returns.
  static const std::vector<EvidenceState> cases{
      EvidenceState::satisfied, EvidenceState::blocking, EvidenceState::stale,
      EvidenceState::unknown,   EvidenceState::conflict, EvidenceState::invalid};
  return cases;
}

// ---- encoding ----

json::Value jsonDouble(double value) {
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The number is kept as its literal text, which doubleOf later parses back, so an Instant
  // survives an encode and decode round trip bit for bit.
  return json::Value::number(std::string(buffer, written.ptr));
}

namespace {

// Makes an owned copy, so the json value never depends on the lifetime of the record's strings or
// of rawValue views.
json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

}  // namespace

json::Value toJson(const EvidenceCoverage& v) {
  json::Value o = json::Value::object();
  o.set("level", text(rawValue(v.level())));
  // An absent expected count is left out instead of being written as null; the decoder treats the
  // two cases alike.
  if (v.expectedCount()) o.set("expectedCount", json::Value::integer(*v.expectedCount()));
  o.set("observedCount", json::Value::integer(v.observedCount()));
  o.set("omittedCount", json::Value::integer(v.omittedCount()));
  json::Value notes = json::Value::array();
  // Notes are always written, as an empty array when there are none.
  for (const auto& note : v.notes()) notes.push(text(note));
  o.set("notes", std::move(notes));
  return o;
}

json::Value toJson(const EvidenceFreshnessPolicy& v) {
  json::Value o = json::Value::object();
  o.set("kind", text(rawValue(v.kind())));
  // Each optional field is written only when it is set, so the output mirrors exactly which fields
  // the policy holds.
  if (v.maximumAgeSeconds()) o.set("maximumAgeSeconds", jsonDouble(*v.maximumAgeSeconds()));
  if (v.validUntil()) o.set("validUntil", jsonDouble(*v.validUntil()));
  o.set("invalidateOnSourceChange", json::Value::boolean(v.invalidateOnSourceChange()));
  return o;
}

json::Value toJson(const EvidenceProvenance& v) {
  json::Value o = json::Value::object();
  o.set("collectorID", text(v.collectorID()));
  o.set("sourceKind", text(v.sourceKind()));
  if (v.sourceLocator()) o.set("sourceLocator", text(*v.sourceLocator()));
  return o;
}

json::Value toJson(const EvidencePolicy& v) {
  json::Value o = json::Value::object();
  o.set("freshness", toJson(v.freshness()));
  o.set("sourceIdentityRequirement", text(rawValue(v.sourceIdentityRequirement())));
  return o;
}

json::Value toJson(const EvidenceRecord& v) {
  json::Value o = json::Value::object();
  o.set("id", text(v.id()));
  o.set("state", text(rawValue(v.state())));
  o.set("summary", text(v.summary()));
  o.set("provenance", toJson(v.provenance()));
  // Written in Instant seconds, not in Unix seconds.
  o.set("observedAt", jsonDouble(v.observedAt()));
  if (v.sourceRevision()) o.set("sourceRevision", text(*v.sourceRevision()));
  if (v.sourceDigest()) o.set("sourceDigest", text(*v.sourceDigest()));
  o.set("policy", toJson(v.policy()));
  o.set("coverage", toJson(v.coverage()));
  return o;
}

// ---- decoding ----

namespace {

using Kind = json::Value::Kind;

// Every structural problem becomes an EvidenceJsonError whose message names the key. Factory rule
// failures travel through validated instead, in the same EvidenceDecodeError type.
std::unexpected<EvidenceDecodeError> shape(std::string message) {
  return std::unexpected(EvidenceDecodeError(EvidenceJsonError{std::move(message)}));
}

// A key that is absent or null.
bool isMissing(const json::Value* v) { return v == nullptr || v->isNull(); }

// Returns a pointer into o, which is valid only as long as o lives. A null value counts as
// missing, so "observedCount": null reports "missing key observedCount".
EvidenceDecoded<const json::Value*> required(const json::Value& o, std::string_view key,
                                             Kind kind) {
  const json::Value* v = o.find(key);
  if (isMissing(v)) return shape("missing key " + std::string(key));
  if (v->kind() != kind) return shape("wrong type for key " + std::string(key));
  return v;
}

// Has three outcomes: an error for a wrong type, an empty inner optional for a key that is absent
// or null, or the pointer. That nesting is why callers dereference three times.
EvidenceDecoded<std::optional<const json::Value*>> optional(const json::Value& o,
                                                            std::string_view key, Kind kind) {
  const json::Value* v = o.find(key);
  if (isMissing(v)) return std::optional<const json::Value*>{};
  if (v->kind() != kind) return shape("wrong type for key " + std::string(key));
  return std::optional<const json::Value*>(v);
}

// Requires the whole literal to parse as an integer: "42" gives 42 and "-7" gives -7. "42.0" stops
// at the dot and "1e3" stops at the e, so both leave text unread and fail. A value outside the
// int64 range fails as result_out_of_range.
EvidenceDecoded<std::int64_t> integerOf(const json::Value& v, std::string_view key) {
  const std::string& t = v.numberText();
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return shape("key " + std::string(key) + " is not a 64-bit integer");
  }
  return out;
}

// Parses the same literal text as a double, the inverse of jsonDouble; every caller has already
// checked that the key holds a Number.
double doubleOf(const json::Value& v) { return std::strtod(v.numberText().c_str(), nullptr); }

// The key must hold a string that matches one spelling exactly: a number gives "wrong type" and
// "Complete" gives "unknown value".
template <typename E>
EvidenceDecoded<E> enumOf(const json::Value& o, std::string_view key) {
  auto v = required(o, key, Kind::String);
  if (!v) return std::unexpected(v.error());
  auto e = fromRawValue<E>((*v)->asString());
  if (!e) return shape("unknown value for key " + std::string(key));
  return *e;
}

// The view points into o's string, so it must be used before o is destroyed; the factories it
// feeds keep their own copies.
EvidenceDecoded<std::optional<std::string_view>> optionalString(const json::Value& o,
                                                                std::string_view key) {
  auto v = optional(o, key, Kind::String);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string_view>{};
  return std::optional<std::string_view>((**v)->asString());
}

// Wraps a factory's OrvexEvidenceError into the decode error, so shape failures and rule failures
// reach callers through one type.
template <typename T>
EvidenceDecoded<T> validated(EvidenceResult<T> result) {
  if (!result) return std::unexpected(EvidenceDecodeError(result.error()));
  return std::move(*result);
}

// Callers use only the success check and keep reading from json directly.
EvidenceDecoded<const json::Value*> object(const json::Value& json) {
  if (json.kind() != Kind::Object) return shape("expected an object");
  return &json;
}

}  // namespace

// Reads level, expectedCount, observedCount, omittedCount and notes in that order and returns the
// first failure, so a document with several problems reports the earliest one.
EvidenceDecoded<EvidenceCoverage> coverageFromJson(const json::Value& json) {
  if (auto o = object(json); !o) return std::unexpected(o.error());
  auto level = enumOf<EvidenceCoverageLevel>(json, "level");
  if (!level) return std::unexpected(level.error());
  auto expectedJson = optional(json, "expectedCount", Kind::Number);
  if (!expectedJson) return std::unexpected(expectedJson.error());
  std::optional<std::int64_t> expected;
  if (*expectedJson) {
    // The three dereferences unwrap the result, then the optional, then the pointer.
    auto n = integerOf(***expectedJson, "expectedCount");
    if (!n) return std::unexpected(n.error());
    expected = *n;
  }
  auto observedJson = required(json, "observedCount", Kind::Number);
  if (!observedJson) return std::unexpected(observedJson.error());
  auto observed = integerOf(**observedJson, "observedCount");
  if (!observed) return std::unexpected(observed.error());
  auto omittedJson = required(json, "omittedCount", Kind::Number);
  if (!omittedJson) return std::unexpected(omittedJson.error());
  auto omitted = integerOf(**omittedJson, "omittedCount");
  if (!omitted) return std::unexpected(omitted.error());
  auto notesJson = optional(json, "notes", Kind::Array);
  if (!notesJson) return std::unexpected(notesJson.error());
  std::vector<std::string> notes;
  if (*notesJson) {
    for (const auto& note : (**notesJson)->asArray()) {
      // A single non-string element rejects the whole coverage; it is not skipped.
      if (note.kind() != Kind::String) return shape("wrong type in notes");
      notes.push_back(note.asString());
    }
  }
  // The counts and notes are only type-checked here. Whether they fit the level and the limits is
  // decided by make, and validated passes on its error.
  return validated(EvidenceCoverage::make(*level, expected, *observed, *omitted, std::move(notes)));
}

// Both optional numbers are read whatever the kind, and the flag is required even for
// neverExpires. This decoder checks only types and hands whatever it finds to make.
EvidenceDecoded<EvidenceFreshnessPolicy> freshnessFromJson(const json::Value& json) {
  if (auto o = object(json); !o) return std::unexpected(o.error());
  auto kind = enumOf<EvidenceFreshnessKind>(json, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto age = optional(json, "maximumAgeSeconds", Kind::Number);
  if (!age) return std::unexpected(age.error());
  auto until = optional(json, "validUntil", Kind::Number);
  if (!until) return std::unexpected(until.error());
  auto flag = required(json, "invalidateOnSourceChange", Kind::Bool);
  if (!flag) return std::unexpected(flag.error());
  return validated(EvidenceFreshnessPolicy::make(
      *kind, *age ? std::optional<double>(doubleOf(***age)) : std::nullopt,
      *until ? std::optional<Instant>(doubleOf(***until)) : std::nullopt, (*flag)->asBool()));
}

// The strings are passed exactly as stored, untrimmed, and make copies them, so the result does
// not borrow from json.
EvidenceDecoded<EvidenceProvenance> provenanceFromJson(const json::Value& json) {
  if (auto o = object(json); !o) return std::unexpected(o.error());
  auto collector = required(json, "collectorID", Kind::String);
  if (!collector) return std::unexpected(collector.error());
  auto kind = required(json, "sourceKind", Kind::String);
  if (!kind) return std::unexpected(kind.error());
  auto locator = optionalString(json, "sourceLocator");
  if (!locator) return std::unexpected(locator.error());
  return validated(
      EvidenceProvenance::make((*collector)->asString(), (*kind)->asString(), *locator));
}

EvidenceDecoded<EvidencePolicy> policyFromJson(const json::Value& json) {
  if (auto o = object(json); !o) return std::unexpected(o.error());
  auto freshnessJson = required(json, "freshness", Kind::Object);
  if (!freshnessJson) return std::unexpected(freshnessJson.error());
  auto freshness = freshnessFromJson(**freshnessJson);
  if (!freshness) return std::unexpected(freshness.error());
  auto requirement = enumOf<EvidenceSourceIdentityRequirement>(json, "sourceIdentityRequirement");
  if (!requirement) return std::unexpected(requirement.error());
  // There is no validated wrapper, because this constructor cannot fail and both parts have
  // already been checked.
  return EvidencePolicy(std::move(*freshness), *requirement);
}

// Nested objects go through their own decoders, whose messages name only the inner key: a record
// whose policy.freshness lacks kind reports just "missing key kind".
EvidenceDecoded<EvidenceRecord> recordFromJson(const json::Value& json) {
  if (auto o = object(json); !o) return std::unexpected(o.error());
  auto id = required(json, "id", Kind::String);
  if (!id) return std::unexpected(id.error());
  auto state = enumOf<EvidenceState>(json, "state");
  if (!state) return std::unexpected(state.error());
  auto summary = required(json, "summary", Kind::String);
  if (!summary) return std::unexpected(summary.error());
  auto provenanceJson = required(json, "provenance", Kind::Object);
  if (!provenanceJson) return std::unexpected(provenanceJson.error());
  auto provenance = provenanceFromJson(**provenanceJson);
  if (!provenance) return std::unexpected(provenance.error());
  auto observed = required(json, "observedAt", Kind::Number);
  if (!observed) return std::unexpected(observed.error());
  auto revision = optionalString(json, "sourceRevision");
  if (!revision) return std::unexpected(revision.error());
  auto digest = optionalString(json, "sourceDigest");
  if (!digest) return std::unexpected(digest.error());
  auto policyJson = required(json, "policy", Kind::Object);
  if (!policyJson) return std::unexpected(policyJson.error());
  auto policy = policyFromJson(**policyJson);
  if (!policy) return std::unexpected(policy.error());
  auto coverageJson = required(json, "coverage", Kind::Object);
  if (!coverageJson) return std::unexpected(coverageJson.error());
  auto coverage = coverageFromJson(**coverageJson);
  if (!coverage) return std::unexpected(coverage.error());
  // Every string reaches make as a view into json, and make copies each one into an owned
  // std::string member.
  return validated(EvidenceRecord::make((*id)->asString(), *state, (*summary)->asString(),
                                        std::move(*provenance), doubleOf(**observed), *revision,
                                        *digest, std::move(*policy), std::move(*coverage)));
}

}  // namespace orvex::plugins
