/*
 * Checks the ring against a reference stream. Each case writes chunks of a position-tagged stream,
 * then expects the ring to hold exactly that stream's last min(total, M) bytes, together with the
 * given write position and wrap flag.
 */
#include "zuza/keeper/replay_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace orvex::zuza {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream whose every byte tells its position, so any misplaced copy shows.
Bytes stream(size_t from, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((from + i) * 7 + (from + i) / 251);
  return out;
}

// Joins the older part and then the newer part, the order in which a replay sends them.
Bytes held(const ReplayRing& ring) {
  Bytes out(ring.olderPart().begin(), ring.olderPart().end());
  out.insert(out.end(), ring.newerPart().begin(), ring.newerPart().end());
  return out;
}

TEST(ReplayRingTest, HoldsTheLastMebibyteInOrder) {
  struct Case {
    std::vector<size_t> chunks;
    size_t position;
    bool wrapped;
    const char* what;
  };
  const size_t M = kReplayRingSize;
  // In the several-wraps case, M/2 then M/2+3 bytes overrun the ring by 3, which gives position 3;
  // M/3 more bytes move it to 3+M/3.
  const Case cases[] = {
      {{}, 0, false, "empty"},
      {{10, 20}, 30, false, "chunks smaller than the room"},
      {{M - 5, 5}, 0, true, "exactly filling wraps to position 0"},
      {{M - 5, 10}, 5, true, "crossing the end"},
      {{M}, 0, true, "one chunk of exactly 1 MiB"},
      {{3, M + 17}, 0, true, "a chunk above 1 MiB keeps its last MiB"},
      {{M / 2, M / 2 + 3, M / 3}, 3 + M / 3, true, "several wraps"},
  };
  for (const auto& c : cases) {
    ReplayRing ring;
    ASSERT_TRUE(ring.allocate());
    size_t total = 0;
    for (size_t n : c.chunks) {
      ring.write(stream(total, n));
      total += n;
    }
    EXPECT_EQ(ring.writePosition(), c.position) << c.what;
    EXPECT_EQ(ring.wrapped(), c.wrapped) << c.what;
    // For the empty case keep is 0, so two empty streams are compared.
    size_t keep = std::min(total, M);
    EXPECT_EQ(held(ring), stream(total - keep, keep)) << c.what;
  }
}

}  // namespace
}  // namespace orvex::zuza
