// The Unicode rules the hook's texts follow: user-perceived characters
// (extended grapheme clusters) for every length, the White_Space set for
// splitting and trimming, letters, marks and digits for identities, the
// eight line breaks, and full lower-casing. Backed by ICU.
//
// Texts are UTF-8. A byte that is not part of a valid sequence counts as one
// character of its own and is never whitespace, so nothing here fails.
//
// Thread-safety: every function may be called from any thread (the break
// iterator is cached per thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::hook {

// White_Space: tab, LF, VT, FF, CR, space, NEL, the Zs spaces, LS and PS.
// It is also the trimming set "whitespace and newlines".
bool isWhitespace(char32_t c);

// Letters, marks and digits (general categories L*, M*, N*).
bool isAlphanumeric(char32_t c);

// Number of user-perceived characters.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters (all of the text when it has
// fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);

// Without leading and trailing whitespace.
std::string_view trimWhitespace(std::string_view text);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

// The text split at LF, CR, CR LF, VT, FF, NEL, LS and PS; empty lines are
// dropped.
std::vector<std::string_view> splitLines(std::string_view text);

// Calls `visit(codePoint, begin, end)` for every code point with its byte
// range; a byte that starts no valid sequence is visited alone as
// kInvalidByte, so callers can keep it as it is.
inline constexpr char32_t kInvalidByte = 0xFFFFFFFF;
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit);

// Decodes one code point at `i`, advancing `i`; kInvalidByte for a byte that
// starts no valid sequence (then `i` advances by one).
char32_t nextCodePoint(std::string_view text, std::size_t& i);

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const char32_t c = nextCodePoint(text, i);
    visit(c, begin, i);
  }
}

}  // namespace orvex::hook
