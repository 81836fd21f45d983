// Human-readable file sizes for the directory page: bytes below 1 KiB as an
// integer, larger sizes as the shortest decimal that reads back as the same
// double, with ".0" after a whole number ("1.5 KiB", "2.0 KiB"). Pure.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::zuza::browser {

std::string formatSize(std::uint64_t bytes);

}  // namespace orvex::zuza::browser
