// Masks for reading a string eight bytes at a time: one 64-bit word, one
// lane per byte. The tokenizer and the writer both look for the bytes that
// end a plain run (quote, backslash, control bytes) this way.
#pragma once

#include <cstdint>

namespace orvex::json {

// 0x01 in every byte: times a byte value, that value in every lane.
inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
// Bit 7 of every byte: where a lane's mark is kept.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace orvex::json
