/*
 * Validates a stored HumanInputRequest in stages and returns at the first failure. The ids come
 * first, then the generation, digests and free texts, then the option count and time order, then
 * each option's text and uniqueness, and last the fields each state requires or forbids. Id
 * failures map to InvalidUuid and every other failure to InvalidEventEnvelope, so an id fault wins
 * over any other. Options and the actor use the stricter line rule, which forbids tab and line
 * feed; the schema and prompt allow both.
 */
#include "divida/records/delegation/human_input_validation.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {

Result<void> envelopeError() { return fail(Error::InvalidEventEnvelope); }

// Unset passes; only an id that is present must be canonical.
bool optionalIdOk(const std::optional<std::string>& text) { return !text || isUuid(*text); }

// Free texts (schema and prompt) may hold tabs and line feeds; options and
// the actor may not.
bool isCleanFreeText(std::string_view text, std::size_t max) { return isMarkerFreeText(text, max, true); }
bool isCleanLineText(std::string_view text, std::size_t max) { return isMarkerFreeText(text, max, false); }

// Options are compared byte for byte, so "a" and "A" are distinct; at each index the text rule is
// checked before the comparison with earlier options.
Result<void> validateOptions(const HumanInputRequest& r) {
  for (std::size_t i = 0; i < r.options.size(); ++i) {
    if (!isCleanLineText(r.options[i], kMaxHumanInputOptionBytes)) return envelopeError();
    for (std::size_t j = 0; j < i; ++j) {
      if (r.options[j] == r.options[i]) return envelopeError();
    }
  }
  return {};
}

bool isOneOfOptions(const HumanInputRequest& r, std::string_view text) {
  for (const std::string& option : r.options) {
    if (option == text) return true;
  }
  return false;
}

// Pending forbids every resolution field. Answered needs all four, a resolution strictly before
// any expiry, an offered option and a clean actor. Cancelled needs only a resolution time. Expired
// also needs an expiry no later than the resolution. Example: with an expiry of 9000, an answer at
// 9000 fails while an expiry recorded at 9000 passes.
bool stateFieldsAreConsistent(const HumanInputRequest& r) {
  switch (r.state) {
    case HumanInputState::Pending:
      return !r.selectedOption && !r.actor && !r.resolvedAtMs && !r.continuationRunId;
    case HumanInputState::Answered:
      if (!r.selectedOption || !r.actor || !r.continuationRunId || !r.resolvedAtMs) return false;
      if (r.expiresAtMs && *r.resolvedAtMs >= *r.expiresAtMs) return false;
      return isOneOfOptions(r, *r.selectedOption) && isCleanLineText(*r.actor, kMaxHumanInputActorBytes);
    case HumanInputState::Cancelled:
      return r.resolvedAtMs && !r.selectedOption && !r.actor && !r.continuationRunId;
    case HumanInputState::Expired:
      return r.resolvedAtMs && !r.selectedOption && !r.actor && !r.continuationRunId && r.expiresAtMs &&
             *r.expiresAtMs <= *r.resolvedAtMs;
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

}  // namespace

Result<void> validateHumanInputRequest(const HumanInputRequest& r) {
  if (!isUuid(r.id) || !isUuid(r.runId) || !isUuid(r.runtimeSessionId) || !isUuid(r.processInstanceId) ||
      !optionalIdOk(r.continuationRunId)) {
    return fail(Error::InvalidUuid);
  }
  if (r.runGeneration == 0 || !isLowercaseHexDigest(r.policyDigest) ||
      !isCleanFreeText(r.schemaJson, kMaxHumanInputSchemaBytes) || !isLowercaseHexDigest(r.schemaDigest) ||
      !isLowercaseHexDigest(r.payloadDigest) || !isCleanFreeText(r.prompt, kMaxHumanInputPromptBytes)) {
    return envelopeError();
  }
  // With request time R and expiry E, E must exceed R; a resolution may equal R but not precede
  // it, and the option count must be 1 to 16.
  if (r.options.empty() || r.options.size() > kMaxHumanInputOptions || r.requestedAtMs < 0 ||
      (r.expiresAtMs && *r.expiresAtMs <= r.requestedAtMs) || (r.resolvedAtMs && *r.resolvedAtMs < r.requestedAtMs)) {
    return envelopeError();
  }
  // Option texts are read only after the count check, so 17 options fail before any option text is
  // screened.
  if (auto v = validateOptions(r); !v) return v;
  // State rules run last, so the selected-option lookup works on options already known to be valid
  // and distinct.
  if (!stateFieldsAreConsistent(r)) return envelopeError();
  return {};
}

}  // namespace orvex::divida
