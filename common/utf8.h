// UTF-8 validity as the daemon's text form needs it: no overlong forms, no
// surrogate code points, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace orvex {

bool isValidUtf8(std::string_view bytes);

}  // namespace orvex
