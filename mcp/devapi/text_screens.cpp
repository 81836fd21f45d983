/*
 * Screens scan each byte as unsigned, so bytes of 0x80 and above count neither as control bytes
 * nor as lowercase hex. isUsableSocketPath combines the length, control-byte and leading-slash
 * tests.
 */
#include "mcp/devapi/text_screens.h"

namespace orvex::mcp {

bool containsControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool containsNonLowercaseHexByte(std::string_view text) {
  for (unsigned char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
  }
  return false;
}

bool isUsableSocketPath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxSocketPathBytes && !containsControlByte(path) &&
         path.front() == '/';
}

}  // namespace orvex::mcp
