// Canonical ids: a UUID written as 36 lowercase characters with '-' at
// positions 8, 13, 18 and 23. Random ids carry version 4, name-based ids
// version 5 over SHA-256(namespace text || name) (not RFC 4122's name-based
// scheme). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

using UuidBytes = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kUuidTextLength = 36;

// The text rule: 36 bytes, hyphens in place, 0-9 a-f elsewhere. Version and
// variant digits are not looked at; the all-zero id is accepted.
bool isUuid(std::string_view text);

std::string formatUuid(const UuidBytes& bytes);

// Sets the version nibble of byte 6 and the variant bits of byte 8.
UuidBytes withVersion(UuidBytes bytes, std::uint8_t version);

// Version 4 id from 16 random bytes the caller drew.
std::string uuidV4FromBytes(const UuidBytes& random);

// Version 5 id: the first 16 bytes of SHA-256 over `nameSpace` then `name`.
std::string nameBasedUuid(std::string_view name, std::string_view nameSpace);

}  // namespace orvex
