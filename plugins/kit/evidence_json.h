// JSON forms of the evidence values. Keys are the field names; optional
// fields are left out when absent and may be absent or null on input;
// unknown keys are ignored; instants are numbers of seconds since 2001.
// Decoding hands what it read to the validating constructors, so a decoded
// value obeys every rule a constructed one does.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "common/json/value.h"
#include "plugins/kit/evidence.h"

namespace orvex::plugins {

// A shape fault of the JSON itself: a missing key, a wrong type, an unknown
// enumeration text.
struct EvidenceJsonError {
  std::string message;
  bool operator==(const EvidenceJsonError&) const = default;
};
using EvidenceDecodeError = std::variant<EvidenceJsonError, OrvexEvidenceError>;
template <typename T>
using EvidenceDecoded = std::expected<T, EvidenceDecodeError>;

json::Value toJson(const EvidenceCoverage& value);
json::Value toJson(const EvidenceFreshnessPolicy& value);
json::Value toJson(const EvidenceProvenance& value);
json::Value toJson(const EvidencePolicy& value);
json::Value toJson(const EvidenceRecord& value);

EvidenceDecoded<EvidenceCoverage> coverageFromJson(const json::Value& json);
EvidenceDecoded<EvidenceFreshnessPolicy> freshnessFromJson(const json::Value& json);
EvidenceDecoded<EvidenceProvenance> provenanceFromJson(const json::Value& json);
EvidenceDecoded<EvidencePolicy> policyFromJson(const json::Value& json);
EvidenceDecoded<EvidenceRecord> recordFromJson(const json::Value& json);

// A double as the shortest JSON number text that reads back to it; the
// caller has checked that it is finite.
json::Value jsonDouble(double value);

}  // namespace orvex::plugins
