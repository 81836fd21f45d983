/*
 * Screens short texts with three checks: a length bound, a scan for control bytes, and a search
 * for each credential marker at every offset, with ASCII letters in the text folded to lower case.
 * The public checks combine these private helpers in different orders and with different bounds.
 * The two validators add an error code on top of isMarkerFreeShortText.
 */
#include "divida/base/text_screen.h"

#include "common/uuid.h"

namespace orvex::divida {
namespace {

// Only A to Z are folded, so bytes 0x80 and above, and punctuation, must match exactly. The
// markers are stored in lower case, so folding the text alone is enough.
constexpr unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The caller must keep at + marker.size() within the text; hasCredentialMarker's loop bound
// ensures this.
bool matchesAt(std::string_view text, std::size_t at, std::string_view marker) {
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(marker[i])) return false;
  }
  return true;
}

bool isControlByte(unsigned char c, bool allowTabAndLineFeed) {
  if (allowTabAndLineFeed && (c == '\t' || c == '\n')) return false;
  // Carriage return is never exempt, and 0x7F counts along with bytes below 0x20.
  return c < 0x20 || c == 0x7F;
}

bool hasControlByte(std::string_view text, bool allowTabAndLineFeed) {
  for (const char c : text) {
    if (isControlByte(static_cast<unsigned char>(c), allowTabAndLineFeed)) return true;
  }
  return false;
}

bool isSurroundingWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// This is a plain scan of every marker at every offset. Empty text, or text shorter than every
// marker, returns false.
bool hasCredentialMarker(std::string_view text) {
  for (const std::string_view marker : kCredentialMarkers) {
    if (marker.size() > text.size()) continue;
    for (std::size_t at = 0; at + marker.size() <= text.size(); ++at) {
      if (matchesAt(text, at, marker)) return true;
    }
  }
  return false;
}

bool isMarkerFreeText(std::string_view text, std::size_t max, bool allowTabAndLineFeed) {
  if (text.empty() || text.size() > max) return false;
  return !hasControlByte(text, allowTabAndLineFeed) && !hasCredentialMarker(text);
}

bool isMarkerFreeShortText(std::string_view text) { return isMarkerFreeText(text, 256, false); }

bool isCleanBoundedText(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  // For example, " a" fails here before the marker scan is reached.
  if (isSurroundingWhitespace(text.front()) || isSurroundingWhitespace(text.back())) return false;
  return !hasCredentialMarker(text) && !hasControlByte(text, false);
}

Result<void> validateMarkerFreeText(std::string_view text) {
  if (!isMarkerFreeShortText(text)) return fail(Error::InvalidUsage);
  return {};
}

Result<void> validateIdempotencyKey(std::string_view key) {
  if (!isMarkerFreeShortText(key)) return fail(Error::InvalidIdempotencyKey);
  return {};
}

}  // namespace orvex::divida
