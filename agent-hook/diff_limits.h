// The byte cap of a session diff file: output above 2 MiB keeps its first
// 2 MiB - 64 bytes, cut back to a UTF-8 character boundary, followed by a
// marker line, so a diff file is never larger than 2,097,116 bytes and never
// holds a character cut in half.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::hook {

inline constexpr std::size_t kDiffDataLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kDiffKeptBytes = kDiffDataLimit - 64;
inline constexpr std::string_view kDiffTruncationMarker = "\n\n[diff truncated by Orvex]\n";

std::string truncateDiffData(std::string data);

}  // namespace orvex::hook
