// SHA-256 (FIPS 180-4) over OpenSSL's EVP interface, with the lowercase hex
// form that every stored digest uses.
//
// Sha256 is not thread-safe; the free functions are.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvex {

using Sha256Bytes = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Bytes finish();  // the object must not be updated afterwards

 private:
  void* ctx_;  // EVP_MD_CTX*, kept opaque so callers need no OpenSSL headers
};

Sha256Bytes sha256(std::string_view bytes);

// 64 lowercase hex digits.
std::string hexLower(const Sha256Bytes& digest);
std::string sha256Hex(std::string_view bytes);
// The parts fed in order into one digest, nothing between them.
std::string sha256HexOfParts(std::initializer_list<std::string_view> parts);

// True when `text` is exactly 64 characters 0-9 or a-f.
bool isLowercaseHexDigest(std::string_view text);

}  // namespace orvex
