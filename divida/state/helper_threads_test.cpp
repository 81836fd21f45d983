#include "divida/state/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvex::divida {
namespace {

// Counts the helpers that came, and keeps each a while so that a reclaim
// that did not wait for them would be seen.
class SlowJob final : public HelperThreads::Job {
 public:
  void help() override {
    inside.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    helped.fetch_add(1);
    inside.fetch_sub(1);
  }
  std::atomic<int> inside{0};
  std::atomic<int> helped{0};
};

TEST(HelperThreads, ReclaimWaitsForEveryHelperInTheJob) {
  HelperThreads helpers(3);
  for (int round = 0; round < 5; ++round) {
    SlowJob job;
    ASSERT_TRUE(helpers.lend(job));
    // Once one helper is in, the reclaim must wait for it to leave.
    while (job.inside.load() == 0 && job.helped.load() == 0) std::this_thread::yield();
    helpers.reclaim();
    EXPECT_EQ(job.inside.load(), 0);
    EXPECT_GE(job.helped.load(), 1);
    EXPECT_LE(job.helped.load(), 3);
  }
}

TEST(HelperThreads, AJobReclaimedBeforeAnyHelperWokeIsNeverEntered) {
  HelperThreads helpers(2);
  for (int round = 0; round < 50; ++round) {
    SlowJob job;
    ASSERT_TRUE(helpers.lend(job));
    helpers.reclaim();
    // Whoever came is gone; nobody comes later.
    const int helped = job.helped.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(job.inside.load(), 0);
    EXPECT_EQ(job.helped.load(), helped);
  }
}

TEST(HelperThreads, WithoutThreadsNothingIsLent) {
  HelperThreads helpers(0);
  SlowJob job;
  EXPECT_FALSE(helpers.lend(job));
  helpers.reclaim();
  EXPECT_EQ(job.helped.load(), 0);
}

}  // namespace
}  // namespace orvex::divida
