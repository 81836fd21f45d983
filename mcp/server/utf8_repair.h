// Input lines are handled as text: bytes that are not valid UTF-8 become
// U+FFFD, one replacement per maximal ill-formed subpart (the Unicode
// practice every platform text decoder follows). A replacement is never
// shorter than what it replaces, so a line only grows.
#pragma once

#include <string>
#include <string_view>

namespace orvex::mcp {

std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace orvex::mcp
