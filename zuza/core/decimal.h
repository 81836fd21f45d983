// The one decimal integer reader of orvex-zuza: an optional "+" or "-", then
// decimal digits among which "_" may appear anywhere except first or last
// (it is skipped). Each caller passes its own range; a negative zero is zero.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

// InvalidCharacter for an empty or malformed text, Overflow outside [min, max].
Result<int64_t> parseSignedDecimal(std::string_view text, int64_t min, int64_t max);

// InvalidCharacter for an empty or malformed text, Overflow above max or
// below zero ("-0" is 0).
Result<uint64_t> parseUnsignedDecimal(std::string_view text, uint64_t max);

// Plain decimal text without sign or separators.
std::string formatDecimal(int64_t value);
std::string formatUnsigned(uint64_t value);

}  // namespace orvex::zuza
