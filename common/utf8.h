// UTF-8 validity as the daemon's text form needs it: no overlong forms, no
// surrogate code points, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvex {

bool isValidUtf8(std::string_view bytes);

// The length of the longest prefix of `bytes` of at most `max` bytes that
// does not end inside a UTF-8 sequence: a cut at a byte bound moves back
// over continuation bytes (at most three) to the start of the character it
// would split, so a valid text stays valid when cut. Bytes that are not
// UTF-8 at all are cut where the bound falls.
std::size_t utf8PrefixLength(std::string_view bytes, std::size_t max);

}  // namespace orvex
