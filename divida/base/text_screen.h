// The screen every stored short text passes: a length bound, no control
// byte, and none of a fixed table of credential markers (texts that open
// or name a secret), compared without regard to ASCII letter case. The
// daemon refuses to store anything that looks like a credential, so ids,
// keys, labels and summaries all come through here, before they are
// accepted and again when a stored state is loaded.
//
// Pure functions over bytes; no allocation; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "divida/base/error.h"

namespace orvex::divida {

// Lowercase; order is the search order (the verdict does not depend on it).
inline constexpr std::array<std::string_view, 13> kCredentialMarkers{
    "sk-",
    "akia",
    "asia",
    "bearer ",
    "authorization:",
    "aws_secret_access_key",
    "secret_access_key",
    "aws_session_token",
    "session_token=",
    "api_key=",
    "x-api-key",
    "token=",
    "-----begin ",
};

// Whether any marker occurs anywhere in `text`, ASCII letters compared
// case-blind and every other byte exactly. Any length, the empty text too.
bool hasCredentialMarker(std::string_view text);

// 1..max bytes, no marker, no control byte (below 0x20 or 0x7F); with
// `allowTabAndLineFeed` tab and line feed pass, carriage return never.
bool isMarkerFreeText(std::string_view text, std::size_t max, bool allowTabAndLineFeed);

// isMarkerFreeText with max 256 and no allowance.
bool isMarkerFreeShortText(std::string_view text);

// 1..max bytes, no space, tab, LF or CR at either end, no marker, no control byte.
bool isCleanBoundedText(std::string_view text, std::size_t max);

// 1..256 bytes, no control byte, no marker; else InvalidUsage.
Result<void> validateMarkerFreeText(std::string_view text);

// 1..256 bytes, no marker, no control byte; else InvalidIdempotencyKey.
// Spaces and bytes 0x80..0xFF are allowed anywhere.
Result<void> validateIdempotencyKey(std::string_view key);

}  // namespace orvex::divida
