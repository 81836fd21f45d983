// Small screens over texts that several programs apply before a text names
// a file, becomes an argument or goes into a record.
#pragma once

#include <string_view>

namespace orvex {

inline bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace orvex
