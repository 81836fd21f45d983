// The Unicode text rules the kit's values and panels share: trimming of
// white space and line breaks, equality of canonically equivalent texts, and
// cutting at user-perceived character boundaries. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::plugins {

// Removes white space and line breaks from both ends: the separators of
// category Z, tab, U+000A to U+000D and U+0085. Input is valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// True when the two texts are canonically equivalent (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);

// The longest prefix of whole user-perceived characters (extended grapheme
// clusters) that fits in `maximumBytes` UTF-8 bytes.
std::string_view graphemePrefixWithin(std::string_view text, std::size_t maximumBytes);

// The first `count` user-perceived characters of `text` (all of it when it
// has fewer).
std::string_view graphemePrefixCount(std::string_view text, std::size_t count);

// The NFC form of valid UTF-8 text; ASCII comes back unchanged.
std::string nfcNormalized(std::string_view text);

}  // namespace orvex::plugins
