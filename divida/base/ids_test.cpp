// The daemon's id checks, random ids drawn through Io, and the digests whose
// exact input bytes are stored and recomputed at load. Each digest is checked
// against SHA-256 of the bytes it must cover, written out by hand here.
#include "divida/base/ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"

namespace orvex::divida {
namespace {

using namespace std::string_literals;

// Real system calls except randomness, which repeats a fixed pattern.
class FixedRandomIo : public PosixIo {
 public:
  // The pattern must not be empty, since byte i of the output is pattern_[i % size]. A one-byte
  // pattern fills every output byte with that byte.
  explicit FixedRandomIo(std::vector<std::uint8_t> pattern) : pattern_(std::move(pattern)) {}

  void randomBytes(std::span<std::uint8_t> out) override {
    // Records the size of each request, so a test can check how many bytes were drawn and in how
    // many calls.
    requested_.push_back(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_[i % pattern_.size()];
  }

  const std::vector<std::size_t>& requested() const { return requested_; }

 private:
  std::vector<std::uint8_t> pattern_;
  std::vector<std::size_t> requested_;
};

TEST(IdChecks, FailExactlyWhereTheTextRuleFails) {
  // The texts cover a nil id, a wrong version digit, lengths one short and one long, an uppercase
  // digit, a misplaced hyphen and an embedded NUL. The test only requires that both functions
  // agree with isUuid on each text.
  const std::string texts[] = {
      "123e4567-e89b-42d3-a456-426614174000",
      "00000000-0000-0000-0000-000000000000",
      "123e4567-e89b-02d3-7456-426614174000",
      "",
      "123e4567-e89b-42d3-a456-42661417400",
      "123e4567-e89b-42d3-a456-4266141740000",
      "123E4567-e89b-42d3-a456-426614174000",
      "123e45678-89b-42d3-a456-426614174000",
      "123e4567-e89b-42d3-a456-4266141740\0"s "0",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Result<void> lower = isLowercaseUuid(text);
    const Result<void> canonical = validateCanonicalId(text);
    EXPECT_EQ(lower.has_value(), isUuid(text));
    EXPECT_EQ(canonical.has_value(), isUuid(text));
    // Error values are checked only where isUuid rejects the text, because a success carries no
    // error.
    if (!isUuid(text)) {
      EXPECT_EQ(lower.error(), Error::InvalidUuid);
      EXPECT_EQ(canonical.error(), Error::InvalidCanonicalId);
    }
  }
}

TEST(NewUuidV4, DrawsSixteenBytesAndSetsVersionAndVariant) {
  const struct {
    std::vector<std::uint8_t> pattern;
    std::string_view id;
  } cases[] = {
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xff}, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x00}, "00000000-0000-4000-8000-000000000000"},
  };
  // With bytes 00 to 0f, byte 6 (0x06) becomes 0x46 for version 4 and byte 8 (0x08) becomes 0x88
  // for the variant. With all bytes 0xff they become 0x4f and 0xbf, and with all zeros 0x40 and
  // 0x80.
  for (const auto& c : cases) {
    FixedRandomIo io(c.pattern);
    EXPECT_EQ(newUuidV4(io), c.id);
    // Exactly one random draw of 16 bytes per id.
    EXPECT_EQ(io.requested(), std::vector<std::size_t>{16});
  }
}

TEST(NewUuidV4, RandomIdsAreValidAndDistinct) {
  PosixIo io;
  std::set<std::string> seen;
  // Two hundred draws from the real random source; any repeat would leave the set smaller than
  // 200.
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUuidV4(io);
    ASSERT_TRUE(isUuid(id)) << id;
    // Index 14 is the version digit and index 19 the variant digit, which must be 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CanonicalJsonDigest, HashesTheJsonStringFormOfTheText) {
  const struct {
    std::string text;
    std::string hashed;
  } cases[] = {
      // Quoted and escaped as it is; never parsed or normalised.
      {R"({"a":1})", R"("{\"a\":1}")"},
      {R"({ "b" : 2 , "a":1 })", R"("{ \"b\" : 2 , \"a\":1 }")"},
      {"", R"("")"},
      {"a\\b/c\x7f", R"("a\\b/c)" "\x7f\""},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      // Not valid UTF-8: the array of byte values instead of a string.
      {"\xff", "[255]"},
      {"h\xff", "[104,255]"},
      {"\xc0\xaf", "[192,175]"},               // overlong '/'
      {"\xed\xa0\x80", "[237,160,128]"},       // surrogate U+D800
      {"\xf4\x90\x80\x80", "[244,144,128,128]"},  // above U+10FFFF
      {"\"\0"s, R"("\"\u0000")"},  // NUL is valid UTF-8: escaped, not an array
  };
  // Each expected form is written out by hand and hashed directly, so the test pins the exact
  // bytes fed to SHA-256 rather than trusting the JSON writer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashed);
    const Result<std::string> digest = canonicalJsonDigest(c.text);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256Hex(c.hashed));
  }
  // The seven-byte object is hashed as exactly eleven bytes.
  EXPECT_EQ(std::string_view(cases[0].text).size(), 7u);
  EXPECT_EQ(std::string_view(cases[0].hashed).size(), 11u);
}

TEST(HumanInputRequestDigest, HashesTheCompactObject) {
  const std::string schema = R"({"type":"object"})";
  const std::vector<std::string> twoOptions = {"yes", "no \"really\""};
  const std::vector<std::string> none;
  const std::vector<std::string> badOption = {"ok", "\xff"};
  // Holds the fixed schema_json and prompt members with the trailing comma, so each case spells
  // out only the options and the optional expiry.
  const std::string prefix = R"({"schema_json":"{\"type\":\"object\"}","prompt":"Pick one",)";
  const struct {
    const std::vector<std::string>* options;
    std::optional<std::int64_t> expiresAtMs;
    std::string hashed;
  } cases[] = {
      // Without expiry the member is left out: three members, no null.
      {&twoOptions, std::nullopt, prefix + R"("options":["yes","no \"really\""]})"},
      {&twoOptions, 1'700'000'000'000, prefix + R"("options":["yes","no \"really\""],"expires_at_ms":1700000000000})"},
      {&twoOptions, 0, prefix + R"("options":["yes","no \"really\""],"expires_at_ms":0})"},
      {&none, -5, prefix + R"("options":[],"expires_at_ms":-5})"},
      {&none, INT64_MIN, prefix + R"("options":[],"expires_at_ms":-9223372036854775808})"},
      {&badOption, std::nullopt, prefix + R"("options":["ok",[255]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashed);
    const Result<std::string> digest = humanInputRequestDigest(schema, "Pick one", *c.options, c.expiresAtMs);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256Hex(c.hashed));
  }
}

// Every text member switches to the byte-array form when it is not valid UTF-8, not only the
// options: "\xfe" becomes [254] and "p\xff" becomes [112,255].
TEST(HumanInputRequestDigest, TextsNotValidUtf8BecomeByteArrays) {
  const std::vector<std::string> options = {"a"};
  const Result<std::string> digest = humanInputRequestDigest("\xfe", "p\xff", options, std::nullopt);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, sha256Hex(R"({"schema_json":[254],"prompt":[112,255],"options":["a"]})"));
}

// u64 little-endian length bytes, spelled out.
std::string le64(std::uint64_t v) {
  // Built independently of the code's own length helper, so the test does not share its byte-order
  // logic.
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

TEST(RuntimeMessageDigests, HashTagFlagLengthAndPayload) {
  const std::string mutationTag = "divida-runtime-message-mutation-v1";
  const std::string materializedTag = "divida-runtime-message-materialized-v1";
  // The tag lengths fix where the flag and the length bytes start in the hashed input.
  ASSERT_EQ(mutationTag.size(), 34u);
  ASSERT_EQ(materializedTag.size(), 38u);

  // An empty payload hashes the 43-byte prefix alone.
  const std::string emptyUpsert = mutationTag + "\x01"s + std::string(8, '\0');
  ASSERT_EQ(emptyUpsert.size(), 43u);
  EXPECT_EQ(runtimeMessageMutationDigest(true, ""), sha256Hex(emptyUpsert));
  // Append uses flag 0x00, built as "\0"s so the NUL byte is kept rather than read as the end of a
  // C string.
  EXPECT_EQ(runtimeMessageMutationDigest(false, ""), sha256Hex(mutationTag + "\0"s + std::string(8, '\0')));

  const std::string emptyMaterialized = materializedTag + std::string(8, '\0');
  ASSERT_EQ(emptyMaterialized.size(), 46u);
  EXPECT_EQ(runtimeMessageMaterializedDigest(""), sha256Hex(emptyMaterialized));

  // Lengths past one byte show the byte order; the payload is raw bytes.
  const std::string payloads[] = {"hello", std::string(300, 'x'), "\xff\0tail"s, std::string(70'000, 'y')};
  // A length of 300 needs two non-zero bytes and 70,000 (0x011170) needs three. The NUL inside the
  // third payload must be hashed as data.
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.size());
    EXPECT_EQ(runtimeMessageMutationDigest(true, payload),
              sha256Hex(mutationTag + "\x01"s + le64(payload.size()) + payload));
    EXPECT_EQ(runtimeMessageMutationDigest(false, payload),
              sha256Hex(mutationTag + "\0"s + le64(payload.size()) + payload));
    EXPECT_EQ(runtimeMessageMaterializedDigest(payload),
              sha256Hex(materializedTag + le64(payload.size()) + payload));
    // The flag byte alone separates upsert from append for the same payload.
    EXPECT_NE(runtimeMessageMutationDigest(true, payload), runtimeMessageMutationDigest(false, payload));
  }
  // Pins le64 itself: 300 is 0x012c, low byte first.
  EXPECT_EQ(le64(300), "\x2c\x01\0\0\0\0\0\0"s);
}

}  // namespace
}  // namespace orvex::divida
