// Percent-decoding of request paths and query values. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::zuza::browser {

// In a path "+" is itself; in a query value it stands for a space.
enum class PlusMeans { Plus, Space };

enum class DecodeResult { Ok, BadEscape, TooLong };

// Appends the decoded bytes to `out` (cleared first). "%" and two hex digits
// of either case become that byte; a "%" without them is BadEscape; more
// than `capacity` decoded bytes is TooLong.
DecodeResult percentDecode(std::string_view encoded, PlusMeans plus, std::size_t capacity,
                           std::string& out);

}  // namespace orvex::zuza::browser
