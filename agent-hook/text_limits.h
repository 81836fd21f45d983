// The hook's text limits: every text it keeps is single-line and short.
// Lengths count user-perceived characters; a text cut to a limit keeps its
// first (limit - 3) characters and ends in "...".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::hook {

// Whitespace runs (line breaks included) become one space and the ends are
// dropped; an empty result is absent; a longer text is cut to `limit`.
std::optional<std::string> compactText(std::string_view text, std::size_t limit);
std::optional<std::string> compactText(const std::optional<std::string>& text, std::size_t limit);
inline std::optional<std::string> compactText(const std::string& text, std::size_t limit) {
  return compactText(std::string_view(text), limit);
}

// As compactText, except that limits below 4 count as 4.
std::optional<std::string> clipText(const std::optional<std::string>& text, std::size_t limit);

// Each item clipped to `itemLimit` (no minimum), empty items and repeats of a
// kept item dropped, at most `maxCount` items kept, in order.
std::vector<std::string> clipList(const std::vector<std::string>& items, std::size_t maxCount,
                                  std::size_t itemLimit);

// Trimmed `text` begins with one of the two texts the agents put into a
// user turn that the user did not write: a continuation notice after a
// context reset, and the feedback of a stop hook.
bool isContinuationOrFeedback(std::string_view text);

}  // namespace orvex::hook
