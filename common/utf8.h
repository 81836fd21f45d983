// UTF-8 validity as the daemon's text form needs it: no overlong forms, no
// surrogate code points, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

bool isValidUtf8(std::string_view bytes);

// The length of the longest prefix of `bytes` of at most `max` bytes that
// does not end inside a UTF-8 sequence: a cut at a byte bound moves back
// over continuation bytes (at most three) to the start of the character it
// would split, so a valid text stays valid when cut. Bytes that are not
// UTF-8 at all are cut where the bound falls.
std::size_t utf8PrefixLength(std::string_view bytes, std::size_t max);

// `bytes` as text: every maximal ill-formed subpart becomes one U+FFFD (the
// Unicode practice every platform text decoder follows), valid sequences
// stay as they are. A replacement is never shorter than what it replaces, so
// a text only grows; valid UTF-8 comes back unchanged.
std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace orvex
