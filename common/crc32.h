// CRC-32 of IEEE 802.3 / zlib / PNG (reflected polynomial, initial value and
// final XOR all ones), computed by zlib. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex {

// `previous` continues a CRC over more bytes: crc32(b, crc32(a)) is the
// CRC-32 of a followed by b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0);

}  // namespace orvex
