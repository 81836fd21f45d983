// The validity rules of a delegation's work order (DelegationContext):
// bounded marker-free texts, bounded lists, no selected messages, canonical
// distinct artifact ids and the form of the client's digest.
//
// Pure function over one record; no allocation; thread-safe.
#pragma once

#include <cstddef>

#include "divida/base/error.h"
#include "divida/records/delegation/delegation_records.h"

namespace orvex::divida {

// Each text of a context: 1 to this many bytes, tab and line feed allowed.
inline constexpr std::size_t kMaxDelegationContextTextBytes = 16384;
inline constexpr std::size_t kMaxDelegationContextListEntries = 64;

// Success, or the error of the first broken rule: InvalidDelegationContext,
// InvalidCanonicalId (an artifact or workspace id) or DuplicateIdentifier
// (an artifact id listed twice).
Result<void> validateDelegationContext(const DelegationContext& context);

}  // namespace orvex::divida
