// The digits of lowercase hexadecimal, indexed by a 4-bit value: what
// digests, ids and JSON's \u escapes are written with.
#pragma once

namespace orvex {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace orvex
