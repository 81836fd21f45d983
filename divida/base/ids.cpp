/*
 * Checks ids, draws random version 4 ids through Io, and computes SHA-256 digests over fixed input
 * bytes. Those inputs are a text's JSON string form, a compact JSON object with a fixed member
 * order, and runtime message texts prefixed by a tag and a length. The digests are recomputed at
 * load, so changing any input byte changes every stored value: the tag, the flag, the member order
 * or the length encoding.
 */
#include "divida/base/ids.h"

#include <array>

#include "common/json/writer.h"
#include "common/sha256.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kMutationDigestTag = "divida-runtime-message-mutation-v1";
constexpr std::string_view kMaterializedDigestTag = "divida-runtime-message-materialized-v1";
constexpr char kUpsertFlag = 0x01;
constexpr char kAppendFlag = 0x00;

// The length as an unsigned 64-bit little-endian integer.
std::array<char, 8> littleEndian64(std::uint64_t value) {
  // Byte i holds bits 8i to 8i+7 of the value, so 300 (0x012c) gives 2c 01 00 00 00 00 00 00.
  std::array<char, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string_view view(const std::array<char, 8>& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

// This check and validateCanonicalId apply the same isUuid rule and differ only in the error they
// report.
Result<void> isLowercaseUuid(std::string_view text) {
  if (!isUuid(text)) return fail(Error::InvalidUuid);
  return {};
}

Result<void> validateCanonicalId(std::string_view text) {
  if (!isUuid(text)) return fail(Error::InvalidCanonicalId);
  return {};
}

std::string newUuidV4(Io& io) {
  UuidBytes random{};
  io.randomBytes(random);
  return uuidV4FromBytes(random);
}

Result<std::string> canonicalJsonDigest(std::string_view text) {
  std::string form;
  json::appendText(form, text);
  return sha256Hex(form);
}

Result<std::string> humanInputRequestDigest(std::string_view schemaJson, std::string_view prompt,
                                            std::span<const std::string> options,
                                            std::optional<std::int64_t> expiresAtMs) {
  std::string object;
  json::Writer w(object);
  w.beginObject();
  w.key("schema_json");
  w.text(schemaJson);
  w.key("prompt");
  w.text(prompt);
  w.key("options");
  w.beginArray();
  for (const std::string& option : options) w.text(option);
  w.endArray();
  // Without an expiry the member is left out rather than written as null, so an absent expiry and
  // any present one hash differently.
  if (expiresAtMs) {
    w.key("expires_at_ms");
    w.integer(*expiresAtMs);
  }
  w.endObject();
  return sha256Hex(object);
}

std::string runtimeMessageMutationDigest(bool upsert, std::string_view payload) {
  const char flag = upsert ? kUpsertFlag : kAppendFlag;
  const auto length = littleEndian64(payload.size());
  // The fixed-width length sits between the flag and the payload, so the split between header and
  // payload is never ambiguous. With an empty payload the hashed input is the 43 bytes of tag,
  // flag and zero length.
  return sha256HexOfParts({kMutationDigestTag, std::string_view(&flag, 1), view(length), payload});
}

std::string runtimeMessageMaterializedDigest(std::string_view text) {
  const auto length = littleEndian64(text.size());
  return sha256HexOfParts({kMaterializedDigestTag, view(length), text});
}

}  // namespace orvex::divida
