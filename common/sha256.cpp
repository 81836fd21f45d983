/*
 * Computes SHA-256 through an OpenSSL EVP digest context that Sha256 holds as an opaque pointer,
 * and writes digests as 64 lowercase hex digits. A Sha256 is constructed (context allocated and
 * initialised), fed by update in any number of pieces, then finished once. sha256 and
 * sha256HexOfParts run that same sequence on a local object. Any libcrypto failure aborts the
 * process instead of yielding a digest.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/hex_digits.h"

namespace orvex {
namespace {

EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// libcrypto only fails here when it cannot allocate or the digest is
// unavailable; a digest we cannot compute must never be replaced by a wrong one.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

void Sha256::update(std::string_view bytes) {
  // An empty view is skipped, so its data pointer, which may be null, never reaches libcrypto.
  if (!bytes.empty()) check(EVP_DigestUpdate(context(ctx_), bytes.data(), bytes.size()));
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(context(ctx_), out.data(), &len));
  return out;
}

Sha256Bytes sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hexLower(const Sha256Bytes& digest) {
  // Each byte fills two slots, high nibble first: 0xAB at index i writes 'a' at 2i and 'b' at
  // 2i+1, so 32 bytes fill all 64 slots.
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kLowerHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[digest[i] & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }

std::string sha256HexOfParts(std::initializer_list<std::string_view> parts) {
  Sha256 h;
  for (auto part : parts) h.update(part);
  return hexLower(h.finish());
}

bool isLowercaseHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orvex
