/*
 * Checks a DelegationContext field by field and returns the error of the first rule it breaks, so
 * the order of the checks is part of the contract. Cheap shape checks run first: the objective
 * text, the three list sizes, the empty message selection, the digest form and the two optional
 * texts. Only then are artifact ids checked for canonical form and repeats, then the workspace id,
 * and last every acceptance criterion and constraint text. Two helpers apply the one shared text
 * rule to a single text and to a whole list.
 */
#include "divida/records/delegation/delegation_validation.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {

// 1..16384 bytes, no credential marker, no control byte except tab and line
// feed.
bool isContextText(std::string_view text) {
  return isMarkerFreeText(text, kMaxDelegationContextTextBytes, /*allowTabAndLineFeed=*/true);
}

// An empty list passes; the loop stops at the first text that fails.
bool allContextTexts(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!isContextText(text)) return false;
  }
  return true;
}

}  // namespace

Result<void> validateDelegationContext(const DelegationContext& c) {
  if (!isContextText(c.objective)) return fail(Error::InvalidDelegationContext);
  // All three list sizes are checked before any entry, so 65 malformed artifact ids yield
  // InvalidDelegationContext rather than InvalidCanonicalId.
  if (c.acceptanceCriteria.size() > kMaxDelegationContextListEntries) return fail(Error::InvalidDelegationContext);
  // Selecting messages for the destination is not offered.
  if (!c.selectedMessageIds.empty()) return fail(Error::InvalidDelegationContext);
  if (c.artifactIds.size() > kMaxDelegationContextListEntries) return fail(Error::InvalidDelegationContext);
  if (c.constraints.size() > kMaxDelegationContextListEntries) return fail(Error::InvalidDelegationContext);
  // Only the form of the digest is checked; nothing here recomputes it from the other fields.
  if (!isLowercaseHexDigest(c.digest)) return fail(Error::InvalidDelegationContext);
  // An optional text is checked only when present; an engaged but empty one still fails the text
  // rule.
  if (c.parentSummary && !isContextText(*c.parentSummary)) return fail(Error::InvalidDelegationContext);
  if (c.requestedOutputContract && !isContextText(*c.requestedOutputContract)) {
    return fail(Error::InvalidDelegationContext);
  }
  // At most 64 ids, so the pairwise duplicate test is cheap.
  for (std::size_t i = 0; i < c.artifactIds.size(); ++i) {
    // Within one id, the canonical form is checked before the comparison with earlier ids, so {A,
    // A, "x"} reports DuplicateIdentifier at index 1 before the malformed "x" at index 2 is
    // reached.
    if (!isUuid(c.artifactIds[i])) return fail(Error::InvalidCanonicalId);
    for (std::size_t j = 0; j < i; ++j) {
      if (c.artifactIds[j] == c.artifactIds[i]) return fail(Error::DuplicateIdentifier);
    }
  }
  // This runs after the whole artifact loop, so a repeated artifact beats a bad workspace id.
  if (c.repositoryOrWorkspaceId && !isUuid(*c.repositoryOrWorkspaceId)) return fail(Error::InvalidCanonicalId);
  // Entry texts come last, after every id rule, so an empty criterion loses to a malformed
  // artifact id.
  if (!allContextTexts(c.acceptanceCriteria) || !allContextTexts(c.constraints)) {
    return fail(Error::InvalidDelegationContext);
  }
  return {};
}

}  // namespace orvex::divida
