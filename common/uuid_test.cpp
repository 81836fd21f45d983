// Canonical id text rule, formatting, version and variant bits, and
// name-based ids checked against an independent Python computation.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/testing/python_oracle.h"
#include "common/uuid.h"

namespace orvex {
namespace {

using namespace std::string_literals;

// Hex-encodes bytes so any name, including NUL or 0xFF, can go into the Python script as a plain
// literal read back with bytes.fromhex.
std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST(IsUuid, TextRule) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},  // all zero
      {"123e4567-e89b-02d3-a456-426614174000", true},  // version digit 0
      {"123e4567-e89b-f2d3-7456-426614174000", true},  // version and variant unchecked
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},     // 35
      {"123e4567-e89b-42d3-a456-4266141740000", false},   // 37, first 36 valid
      {"123e4567-e89b-42d3-a456-42661417400A", false},    // upper case
      {"123E4567-e89b-42d3-a456-426614174000", false},
      {"123e45678-89b-42d3-a456-426614174000", false},    // hyphen at 9, not 8
      {"123e4567ae89b-42d3-a456-426614174000", false},    // hex where a hyphen goes
      {"123e4567-e89b-42d3-a456-4266-4174000", false},    // hyphen where hex goes
      {"123e4567_e89b_42d3_a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456-42661417400 ", false},
      {"123e4567-e89b-42d3-a456-4266141740\0"s "0", false},  // NUL inside
      {"123e4567-e89b-42d3-a456-4266141740\xc3\xa9", false},
      {"{23e4567-e89b-42d3-a456-426614174000", false},
      {"123e4567e89b42d3a456426614174000----", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isUuid(c.text), c.valid);
  }
}

TEST(FormatUuid, HexPairsWithHyphensAfterBytes4_6_8_10) {
  UuidBytes bytes{};
  // i * 0x11 gives bytes 00, 11, up to ff, so each hex pair shows its byte's index twice and the
  // hyphen places are easy to read.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(formatUuid(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  bytes.fill(0xAB);
  EXPECT_EQ(formatUuid(bytes), "abababab-abab-abab-abab-abababababab");
}

TEST(WithVersion, SetsVersionNibbleAndVariantBitsOnly) {
  UuidBytes ones{};
  ones.fill(0xFF);
  UuidBytes zeros{};
  // All-ones input shows which bits survive: byte 6 becomes (0xFF & 0x0F) | 0x40 = 0x4F and byte 8
  // becomes (0xFF & 0x3F) | 0x80 = 0xBF. All-zero input shows only the bits set: 0x40 or 0x50, and
  // 0x80.
  const struct {
    UuidBytes in;
    std::uint8_t version;
    std::uint8_t byte6;
    std::uint8_t byte8;
  } cases[] = {
      {ones, 4, 0x4F, 0xBF},
      {ones, 5, 0x5F, 0xBF},
      {zeros, 4, 0x40, 0x80},
      {zeros, 5, 0x50, 0x80},
  };
  for (const auto& c : cases) {
    const UuidBytes out = withVersion(c.in, c.version);
    EXPECT_EQ(out[6], c.byte6);
    EXPECT_EQ(out[8], c.byte8);
    // Every byte other than 6 and 8 must come through unchanged.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i != 6 && i != 8) {
        EXPECT_EQ(out[i], c.in[i]) << "byte " << i;
      }
    }
  }
}

TEST(UuidV4FromBytes, VersionAndVariantDigitsForEveryByteValue) {
  // Filling all 16 bytes with each of the 256 values drives every bit pattern of bytes 6 and 8
  // through withVersion.
  for (int value = 0; value < 256; ++value) {
    UuidBytes random{};
    random.fill(static_cast<std::uint8_t>(value));
    const std::string id = uuidV4FromBytes(random);
    SCOPED_TRACE(id);
    EXPECT_TRUE(isUuid(id));
    // Character 14 is the high nibble of byte 6, just after the second hyphen. Character 19 is the
    // high nibble of byte 8, where variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  }
}

TEST(NameBasedUuid, VersionFiveAndDeterministic) {
  for (std::string_view name : {"", "installation-1", "a much longer name, with spaces and \xe2\x82\xac"}) {
    const std::string id = nameBasedUuid(name, "run");
    SCOPED_TRACE(id);
    EXPECT_TRUE(isUuid(id));
    EXPECT_EQ(id[14], '5');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    EXPECT_EQ(nameBasedUuid(name, "run"), id);
  }
}

TEST(NameBasedUuid, NamespaceBytesComeFirstWithNothingBetween) {
  // The digest covers the plain concatenation, so moving the split between namespace and name
  // (both sides hash "commandkey-1") leaves the id unchanged.
  EXPECT_EQ(nameBasedUuid("key-1", "command"), nameBasedUuid("", "commandkey-1"));
  EXPECT_EQ(nameBasedUuid("key-1", "command"), nameBasedUuid("ey-1", "commandk"));
  // Swapping name and namespace must give another id ("retry" under "run"
  // is not "run" under "retry").
  EXPECT_NE(nameBasedUuid("retry", "run"), nameBasedUuid("run", "retry"));
}

TEST(NameBasedUuid, MatchesIndependentComputation) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "run"},
      {"3f1c2a9e-7b4d-4e8f-9a0b-1c2d3e4f5a6b", "memory-event-stream"},
      {"retry", "run"},
      {"run", "retry"},
      {"\xff\x00 bytes"s, "orchestration-artifact"},
      {std::string(200, 'n'), "workflow-proposal-approval"},
  };
  // The script lists (namespace, name) pairs in hex and repeats the version 5 steps in Python:
  // first 16 digest bytes, version nibble 5, variant 10. uuid.UUID then prints each id in
  // canonical lowercase form, one per line.
  std::string script =
      "import hashlib, uuid\n"
      "for ns, name in [\n";
  // The pairs hold name then namespace, while each Python tuple puts the namespace first to match
  // its loop variables ns, name.
  for (const auto& [name, ns] : cases) {
    script += "  ('" + hexOf(ns) + "', '" + hexOf(name) + "'),\n";
  }
  script +=
      "]:\n"
      "  d = bytearray(hashlib.sha256(bytes.fromhex(ns) + bytes.fromhex(name)).digest()[:16])\n"
      "  d[6] = (d[6] & 0x0f) | 0x50\n"
      "  d[8] = (d[8] & 0x3f) | 0x80\n"
      "  print(uuid.UUID(bytes=bytes(d)))\n";
  const std::string out = testing::runPython(script, "uuid");

  std::string expected;
  // Each id ends with a newline as print writes one, so the whole outputs compare directly.
  for (const auto& [name, ns] : cases) expected += nameBasedUuid(name, ns) + "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace orvex
