// Byte screens over texts that come from the environment or from
// control.json before they name a socket or travel as a credential.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvex::mcp {

// A Unix socket path and its terminating zero byte must fit the 104-byte
// path field of the platforms the host application runs on.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// True when a byte is below 0x20 or is 0x7F.
bool containsControlByte(std::string_view text);

// True when a byte is neither a digit 0-9 nor a letter a-f.
bool containsNonLowercaseHexByte(std::string_view text);

// Not empty, at most kMaxSocketPathBytes, no control byte, absolute.
bool isUsableSocketPath(std::string_view path);

}  // namespace orvex::mcp
