// The Content-Type of a delivered file, chosen by the extension of its real
// path. Pure; thread-safe.
#pragma once

#include <string_view>

namespace orvex::zuza::browser {

// The bytes after the last "." of `path`, matched ASCII case-insensitively
// against a fixed table; "application/octet-stream" without a match.
std::string_view contentTypeFor(std::string_view path);

}  // namespace orvex::zuza::browser
