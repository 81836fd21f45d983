/*
 * Normalises free text into short single-line values. collapseWhitespace walks code points,
 * turning every whitespace run into one space and dropping it at both ends. cutTo then measures
 * with characterCount and keeps characterPrefix, so cuts never split a user-perceived character.
 * compactText, clipText and clipList differ only in the empty-input handling, the smallest limit
 * and the per-item deduplication they put around those two steps.
 */
#include "agent-hook/text_limits.h"

#include <algorithm>

#include "agent-hook/unicode_text.h"

namespace orvex::hook {
namespace {

constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kContinuationPrefix =
    "This session is being continued from a previous conversation that ran out of context.";
constexpr std::string_view kStopFeedbackPrefix = "Stop hook feedback:";

// The pending space is written only before the next visible code point, and only when something
// came before it. Leading runs therefore vanish and a trailing run is never written.
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  forEachCodePoint(text, [&](char32_t c, std::size_t from, std::size_t to) {
    if (isWhitespace(c)) {
      pendingSpace = !out.empty();
      return;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(text.substr(from, to - from));
  });
  return out;
}

// `text` when it has at most `limit` characters, else its first `keep`
// characters and "...".
std::string cutTo(std::string text, std::size_t limit, std::size_t keep) {
  // A character takes at least one byte, so a short text needs no count.
  if (text.size() <= limit || characterCount(text) <= limit) return text;
  std::string out(characterPrefix(text, keep));
  out += kEllipsis;
  return out;
}

// The room left for text before the ellipsis: limit 10 keeps 7. Limits below 3 keep nothing, so
// the result is "..." alone.
std::size_t keepFor(std::size_t limit) { return limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0; }

}  // namespace

std::optional<std::string> compactText(std::string_view text, std::size_t limit) {
  std::string collapsed = collapseWhitespace(text);
  if (collapsed.empty()) return std::nullopt;
  return cutTo(std::move(collapsed), limit, keepFor(limit));
}

std::optional<std::string> compactText(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return compactText(std::string_view(*text), limit);
}

std::optional<std::string> clipText(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string collapsed = collapseWhitespace(*text);
  if (collapsed.empty()) return std::nullopt;
  constexpr std::size_t kSmallestLimit = 4;
  // The keep count uses at least 4, while the limit test still uses the caller's limit. With limit
  // 2, "abcde" is longer than 2 and keeps 1 character, giving "a...".
  return cutTo(std::move(collapsed), limit, keepFor(std::max(limit, kSmallestLimit)));
}

std::vector<std::string> clipList(const std::vector<std::string>& items, std::size_t maxCount,
                                  std::size_t itemLimit) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    // The cap counts kept items, so dropped empty items and repeats do not use it up.
    if (out.size() >= maxCount) break;
    std::string collapsed = collapseWhitespace(item);
    if (collapsed.empty()) continue;
    std::string clipped = cutTo(std::move(collapsed), itemLimit, keepFor(itemLimit));
    // Repeats are judged after clipping. At itemLimit 7 both "abcdefgh" and "abcdefgX" become
    // "abcd...", so only the first stays.
    if (std::find(out.begin(), out.end(), clipped) != out.end()) continue;
    out.push_back(std::move(clipped));
  }
  return out;
}

bool isContinuationOrFeedback(std::string_view text) {
  // Trimming first lets leading whitespace or blank lines before either prefix still match.
  const std::string_view trimmed = trimWhitespace(text);
  return trimmed.starts_with(kContinuationPrefix) || trimmed.starts_with(kStopFeedbackPrefix);
}

}  // namespace orvex::hook
