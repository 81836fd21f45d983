// The id index: its hash against reference values and an independent
// transcription, capacity limits, duplicates, collision chains with wrap-
// around, removal, and keys read from a list that reallocates as it grows.
#include "divida/base/id_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/python_oracle.h"
#include "common/uuid.h"

namespace orvex::divida {
namespace {

TEST(Wyhash, ReferenceVectors) {
  // The test vectors published with wyhash final version 4 (seed i for the
  // i-th message). They cover lengths 0, 1 to 3, 4 to 16, 17 to 48 and the
  // 48-byte rounds.
  const struct {
    std::uint64_t seed;
    std::string_view input;
    std::uint64_t hash;
  } cases[] = {
      {0, "", 0x0409638ee2bde459ULL},
      {1, "a", 0xa8412d091b5fe0a9ULL},
      {2, "abc", 0x32dd92e4b2915153ULL},
      {3, "message digest", 0x8619124089a3a16bULL},
      {4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ULL},
      {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ULL},
      {6, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       0xc39cab13b115aad3ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(wyhash(c.input, c.seed), c.hash);
  }
}

// A plain transcription of wyhash final version 4 on Python integers, to
// check every length around the branch edges (3/4, 16/17, 48/49, 96/97).
constexpr const char* kWyhashPython = R"PY(
M = (1 << 64) - 1
S = [0xa0761d6478bd642f, 0xe7037ed1a0b428db, 0x8ebc6af09c88c6e3, 0x589965cc75374cc3]

def mum(a, b):
    r = a * b
    return r & M, r >> 64

def mix(a, b):
    a, b = mum(a, b)
    return a ^ b

def r8(p, i): return int.from_bytes(p[i:i + 8], 'little')
def r4(p, i): return int.from_bytes(p[i:i + 4], 'little')

def wyhash(p, seed):
    n = len(p)
    seed ^= mix(seed ^ S[0], S[1])
    if n <= 16:
        if n >= 4:
            q = (n >> 3) << 2
            a = (r4(p, 0) << 32) | r4(p, q)
            b = (r4(p, n - 4) << 32) | r4(p, n - 4 - q)
        elif n > 0:
            a = (p[0] << 16) | (p[n >> 1] << 8) | p[n - 1]
            b = 0
        else:
            a = b = 0
    else:
        i, o = n, 0
        if i > 48:
            s1 = s2 = seed
            while True:
                seed = mix(r8(p, o) ^ S[1], r8(p, o + 8) ^ seed)
                s1 = mix(r8(p, o + 16) ^ S[2], r8(p, o + 24) ^ s1)
                s2 = mix(r8(p, o + 32) ^ S[3], r8(p, o + 40) ^ s2)
                o += 48
                i -= 48
                if i <= 48:
                    break
            seed ^= s1 ^ s2
        while i > 16:
            seed = mix(r8(p, o) ^ S[1], r8(p, o + 8) ^ seed)
            i -= 16
            o += 16
        a = r8(p, o + i - 16)
        b = r8(p, o + i - 8)
    a ^= S[1]
    b ^= seed
    a, b = mum(a, b)
    return mix(a ^ S[0] ^ n, b ^ S[1])

for seed in (0, 0x0123456789abcdef):
    for n in range(0, 150):
        data = bytes((i * 131 + 7) & 0xff for i in range(n))
        print('%016x' % wyhash(data, seed))
)PY";

TEST(Wyhash, MatchesIndependentTranscriptionAtEveryLength) {
  std::ostringstream expected;
  for (std::uint64_t seed : {0x0ULL, 0x0123456789abcdefULL}) {
    for (std::size_t n = 0; n < 150; ++n) {
      std::string data;
      for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
      char line[20];
      std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(wyhash(data, seed)));
      expected << line;
    }
  }
  EXPECT_EQ(orvex::testing::runPython(kWyhashPython, "wyhash"), expected.str());
}

TEST(Wyhash, DefaultSeedIsZero) { EXPECT_EQ(wyhash("message digest"), wyhash("message digest", 0)); }

struct Record {
  std::string id;
};

// A record list with its index, kept in step the way the state keeps them:
// append, insert at the new position, and take the record back out when the
// insert fails.
class IndexedList {
 public:
  IndexedList(std::size_t slotCount, std::size_t maxEntries) : index(slotCount, maxEntries) {}

  Result<void> append(const std::string& id) {
    records.push_back(Record{id});
    Result<void> r = index.insert<Record>(records, id, records.size() - 1);
    if (!r) records.pop_back();
    return r;
  }

  std::optional<std::uint64_t> lookup(std::string_view id) const { return index.lookup<Record>(records, id); }
  bool remove(std::string_view id) { return index.remove<Record>(records, id); }

  std::vector<Record> records;
  IdIndex index;
};

std::string testId(std::size_t n) { return nameBasedUuid(std::to_string(n), "id-index-test"); }

std::size_t homeSlot(std::string_view id, std::size_t slotCount) { return wyhash(id) & (slotCount - 1); }

// `count` distinct ids whose home slot in a table of `slotCount` is `home`.
std::vector<std::string> idsWithHome(std::size_t slotCount, std::size_t home, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t n = 0; out.size() < count && n < 10'000'000; ++n) {
    std::string id = testId(n);
    if (homeSlot(id, slotCount) == home) out.push_back(std::move(id));
  }
  EXPECT_EQ(out.size(), count) << "no colliding ids found";
  return out;
}

constexpr std::size_t kTaskSlots = 4096;
constexpr std::size_t kTaskMaxEntries = 2048;

TEST(IdIndex, TakesItsMaximumThenRefusesMore) {
  IndexedList list(kTaskSlots, kTaskMaxEntries);
  for (std::size_t i = 0; i < kTaskMaxEntries; ++i) ASSERT_TRUE(list.append(testId(i))) << i;
  EXPECT_EQ(list.index.size(), kTaskMaxEntries);

  // The list reallocated many times while it grew; every id is still found.
  for (std::size_t i = 0; i < kTaskMaxEntries; ++i) EXPECT_EQ(list.lookup(testId(i)), i);

  EXPECT_EQ(list.append(testId(kTaskMaxEntries)).error(), Error::IndexFull);
  // A duplicate is reported as such even when the index is full.
  EXPECT_EQ(list.append(testId(7)).error(), Error::DuplicateId);
  EXPECT_EQ(list.index.size(), kTaskMaxEntries);
  EXPECT_EQ(list.lookup(testId(kTaskMaxEntries)), std::nullopt);
  EXPECT_EQ(list.lookup(testId(7)), 7u);
}

TEST(IdIndex, DuplicateKeepsTheFirstEntry) {
  IndexedList list(kTaskSlots, kTaskMaxEntries);
  ASSERT_TRUE(list.append(testId(1)));
  ASSERT_TRUE(list.append(testId(2)));
  EXPECT_EQ(list.append(testId(1)).error(), Error::DuplicateId);
  EXPECT_EQ(list.lookup(testId(1)), 0u);
  EXPECT_EQ(list.index.size(), 2u);
}

TEST(IdIndex, LookupsOfAbsentIds) {
  IndexedList list(kTaskSlots, kTaskMaxEntries);
  EXPECT_EQ(list.lookup(""), std::nullopt);
  EXPECT_EQ(list.lookup(testId(0)), std::nullopt);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(list.append(testId(i)));
  EXPECT_EQ(list.lookup(""), std::nullopt);
  EXPECT_EQ(list.lookup(testId(100)), std::nullopt);
  // Same bytes but one longer or shorter.
  EXPECT_EQ(list.lookup(testId(5) + "0"), std::nullopt);
  EXPECT_EQ(list.lookup(testId(5).substr(0, 35)), std::nullopt);
}

// Collision chains, at a middle slot and at the last slot (where probing
// wraps to slot 0).
class CollisionChain : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CollisionChain, ProbesPastOccupiedAndDeletedSlots) {
  const std::vector<std::string> ids = idsWithHome(kTaskSlots, GetParam(), 3);
  ASSERT_EQ(ids.size(), 3u);
  IndexedList list(kTaskSlots, kTaskMaxEntries);
  ASSERT_TRUE(list.append(ids[0]));
  ASSERT_TRUE(list.append(ids[1]));
  ASSERT_TRUE(list.append(ids[2]));
  EXPECT_EQ(list.lookup(ids[0]), 0u);
  EXPECT_EQ(list.lookup(ids[1]), 1u);
  EXPECT_EQ(list.lookup(ids[2]), 2u);

  // Removing the head of the chain leaves the others reachable.
  EXPECT_TRUE(list.remove(ids[0]));
  EXPECT_FALSE(list.remove(ids[0]));
  EXPECT_EQ(list.index.size(), 2u);
  EXPECT_EQ(list.lookup(ids[0]), std::nullopt);
  EXPECT_EQ(list.lookup(ids[1]), 1u);
  EXPECT_EQ(list.lookup(ids[2]), 2u);

  // An insert that could take the deleted slot still finds a duplicate
  // further along.
  EXPECT_EQ(list.append(ids[2]).error(), Error::DuplicateId);

  // The removed id can come back, at a new position.
  ASSERT_TRUE(list.append(ids[0]));
  EXPECT_EQ(list.lookup(ids[0]), 3u);
  EXPECT_EQ(list.lookup(ids[1]), 1u);
  EXPECT_EQ(list.lookup(ids[2]), 2u);

  // Removing from the middle of the chain.
  EXPECT_TRUE(list.remove(ids[1]));
  EXPECT_EQ(list.lookup(ids[1]), std::nullopt);
  EXPECT_EQ(list.lookup(ids[2]), 2u);
  EXPECT_EQ(list.lookup(ids[0]), 3u);
}

INSTANTIATE_TEST_SUITE_P(HomeSlots, CollisionChain, ::testing::Values(std::size_t{0}, std::size_t{1234},
                                                                      kTaskSlots - 1));

TEST(IdIndex, RemoveThenOthersStayFindable) {
  IndexedList list(kTaskSlots, kTaskMaxEntries);
  for (std::size_t i = 0; i < kTaskMaxEntries; ++i) ASSERT_TRUE(list.append(testId(i)));
  EXPECT_FALSE(list.remove(testId(kTaskMaxEntries)));
  for (std::size_t i = 0; i < kTaskMaxEntries; i += 2) ASSERT_TRUE(list.remove(testId(i)));
  EXPECT_EQ(list.index.size(), kTaskMaxEntries / 2);
  for (std::size_t i = 0; i < kTaskMaxEntries; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(list.lookup(testId(i)), std::nullopt) << i;
    } else {
      EXPECT_EQ(list.lookup(testId(i)), i) << i;
    }
  }
  // Removal frees capacity.
  ASSERT_TRUE(list.append(testId(kTaskMaxEntries)));
  EXPECT_EQ(list.lookup(testId(kTaskMaxEntries)), kTaskMaxEntries);
}

TEST(IdIndex, ReinsertReusesADeletedSlotWhenNoEmptySlotIsLeft) {
  // Four slots, all allowed to fill: after a removal the only usable slot is
  // the deleted one.
  IndexedList list(4, 4);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(list.append(testId(i)));
  ASSERT_TRUE(list.remove(testId(2)));
  // Every slot is occupied or deleted: a probe for an absent id ends after
  // one round.
  EXPECT_EQ(list.lookup(testId(9)), std::nullopt);
  ASSERT_TRUE(list.append(testId(9)));
  EXPECT_EQ(list.lookup(testId(9)), 4u);
  for (std::size_t i : {0, 1, 3}) EXPECT_EQ(list.lookup(testId(i)), i);
  EXPECT_EQ(list.append(testId(10)).error(), Error::IndexFull);
}

TEST(IdIndex, NoUsableSlotIsIndexFull) {
  // More entries allowed than there are slots: the probe finds no slot.
  IndexedList list(4, 8);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(list.append(testId(i)));
  EXPECT_EQ(list.append(testId(4)).error(), Error::IndexFull);
  EXPECT_EQ(list.append(testId(3)).error(), Error::DuplicateId);
  EXPECT_EQ(list.index.size(), 4u);
}

TEST(IdIndex, ZeroSlots) {
  for (std::size_t maxEntries : {std::size_t{0}, std::size_t{5}}) {
    IndexedList list(0, maxEntries);
    EXPECT_EQ(list.append(testId(0)).error(), Error::IndexFull);
    EXPECT_EQ(list.lookup(testId(0)), std::nullopt);
    EXPECT_FALSE(list.remove(testId(0)));
    EXPECT_EQ(list.index.size(), 0u);
  }
}

TEST(IdIndex, ClearEmptiesEverySlot) {
  IndexedList list(8, 4);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(list.append(testId(i)));
  ASSERT_TRUE(list.remove(testId(0)));
  list.index.clear();
  EXPECT_EQ(list.index.size(), 0u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list.lookup(testId(i)), std::nullopt);

  // A rebuild over the same list, as the loader does.
  for (std::size_t i = 0; i < list.records.size(); ++i) {
    ASSERT_TRUE(list.index.insert<Record>(list.records, list.records[i].id, i));
  }
  EXPECT_EQ(list.index.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list.lookup(testId(i)), i);
}

TEST(IdIndex, ReportsItsShape) {
  const IdIndex runs(8192, 4096);
  EXPECT_EQ(runs.slotCount(), 8192u);
  EXPECT_EQ(runs.maxEntries(), 4096u);
  EXPECT_EQ(runs.size(), 0u);
}

}  // namespace
}  // namespace orvex::divida
