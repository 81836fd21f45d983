// SHA-256 against the FIPS 180-4 example vectors, the hex form every stored
// digest uses, and CRC-32 (the journal line check) against known values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/crc32.h"
#include "common/sha256.h"

namespace orvex {
namespace {

struct DigestCase {
  std::string input;
  std::string_view hex;
};

const DigestCase kFipsVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 448 bits: padding spills into a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, FipsVectorsOneShotAndInPieces) {
  for (const DigestCase& c : kFipsVectors) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.input), c.hex);

    // The same bytes fed in uneven pieces, crossing 64-byte block edges.
    Sha256 h;
    std::string_view rest = c.input;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, rest.size());
      h.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hexLower(h.finish()), c.hex);
  }
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Bytes bytes{};
  bytes[0] = 0xAB;
  bytes[1] = 0x0F;
  bytes[31] = 0xF0;
  const std::string hex = hexLower(bytes);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "ab0f");
  EXPECT_EQ(hex.substr(60), "00f0");
}

TEST(Sha256, PartsAreHashedAsTheirConcatenation) {
  const std::string_view joined = "usage|binding|fact";
  EXPECT_EQ(sha256HexOfParts({"usage|", "binding|", "fact"}), sha256Hex(joined));
  EXPECT_EQ(sha256HexOfParts({"", joined, ""}), sha256Hex(joined));
  EXPECT_EQ(sha256HexOfParts({"abc"}), kFipsVectors[1].hex);
  EXPECT_EQ(sha256HexOfParts({""}), kFipsVectors[0].hex);
  // Nothing is inserted between parts, so the split point does not matter.
  EXPECT_EQ(sha256HexOfParts({"ab", "c"}), sha256HexOfParts({"a", "bc"}));
}

TEST(Sha256, LowercaseHexDigestCheck) {
  const std::string good(kFipsVectors[1].hex);
  EXPECT_TRUE(isLowercaseHexDigest(good));
  EXPECT_TRUE(isLowercaseHexDigest(std::string(64, '0')));

  std::string upper = good;
  upper[0] = 'B';
  const std::string cases[] = {
      "",
      good.substr(0, 63),
      good + "0",
      upper,
      std::string(63, 'a') + "g",
      std::string(63, 'a') + " ",
      std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a'),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(isLowercaseHexDigest(c));
  }
}

TEST(Crc32, KnownValues) {
  const struct {
    std::string_view input;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xcbf43926u},  // the standard check value
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
      {"a70", 0x008ae89du},  // a value whose top byte is zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(crc32(c.input), c.crc);
    // Continued over every split of the input, it gives the same value.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(crc32(c.input.substr(cut), crc32(c.input.substr(0, cut))), c.crc) << cut;
    }
  }
}

}  // namespace
}  // namespace orvex
