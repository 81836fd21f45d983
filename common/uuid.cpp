/*
 * Checks, formats and builds canonical ids from 16 bytes. Both id builders stamp version and
 * variant bits with withVersion and then write hex pairs with hyphens via formatUuid; the
 * name-based one takes the leading 16 of SHA-256's 32 bytes over namespace then name.
 */
#include "common/uuid.h"

#include "common/hex_digits.h"
#include "common/sha256.h"

namespace orvex {

bool isUuid(std::string_view text) {
  if (text.size() != kUuidTextLength) return false;
  for (std::size_t i = 0; i < kUuidTextLength; ++i) {
    const char c = text[i];
    // These are the places formatUuid puts a hyphen, before bytes 4, 6, 8 and 10.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string formatUuid(const UuidBytes& bytes) {
  std::string out;
  out.reserve(kUuidTextLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHexDigits[bytes[i] >> 4]);
    out.push_back(kLowerHexDigits[bytes[i] & 0xF]);
  }
  return out;
}

UuidBytes withVersion(UuidBytes bytes, std::uint8_t version) {
  // Byte 6 keeps its low nibble under the version, so 0xFF with version 4 gives 0x4F. Byte 8 keeps
  // its low six bits under 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuidV4FromBytes(const UuidBytes& random) { return formatUuid(withVersion(random, 4)); }

std::string nameBasedUuid(std::string_view name, std::string_view nameSpace) {
  Sha256 h;
  h.update(nameSpace);
  h.update(name);
  const Sha256Bytes digest = h.finish();
  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  return formatUuid(withVersion(bytes, 5));
}

}  // namespace orvex
