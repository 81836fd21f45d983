/*
 * Writes a runtime observation in one of two forms. The full form, with absent optional keys as
 * null, goes into a caller's writer. The canonical form, with those keys omitted, is returned as a
 * string and hashed into a SHA-256 hex digest. Also checks subscription id text.
 */
#include "divida/records/remote/runtime_observation.h"

#include "common/records/record_writer.h"
#include "common/sha256.h"

namespace orvex::divida {

void writeRuntimeObservation(json::Writer& w, const RuntimeObservation& observation) {
  records::writeRecord(w, observation, records::AbsentKeys::AsNull);
}

std::string canonicalRuntimeObservation(const RuntimeObservation& observation) {
  return records::toJson(observation, records::AbsentKeys::Omitted);
}

std::string runtimeObservationDigest(const RuntimeObservation& observation) {
  return sha256Hex(canonicalRuntimeObservation(observation));
}

bool isSubscriptionIdText(std::string_view text) {
  // The checks are bytewise ASCII ranges, so every byte of a multi-byte UTF-8 character is
  // refused.
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace orvex::divida
