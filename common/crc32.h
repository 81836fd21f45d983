// CRC-32 of IEEE 802.3 / zlib / PNG (reflected polynomial, initial value and
// final XOR all ones), computed by zlib. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex {

std::uint32_t crc32(std::string_view bytes);

}  // namespace orvex
