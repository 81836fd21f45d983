#include "plugins/buildslots/process_liveness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace orvex::slotkeeper {
namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ProcessLiveness, LiveProcessSinceItsStartReusedAndEndedOnesAreNot) {
  const double now = nowSeconds();
  EXPECT_TRUE(isProcessAliveSince(getpid(), now));
  auto start = processStartSeconds(getpid());
  ASSERT_TRUE(start.has_value());
  EXPECT_LE(static_cast<double>(*start), now + kProcessStartToleranceSeconds);
  // A slot acquired long before this process started belongs to an earlier
  // process that had the same id.
  EXPECT_FALSE(isProcessAliveSince(getpid(), static_cast<double>(*start) - 3600));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Ended but not yet reaped: a zombie holds no slot.
  usleep(100'000);
  EXPECT_FALSE(isProcessAliveSince(child, now));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(isProcessAliveSince(child, now));
  EXPECT_FALSE(isProcessAliveSince(0, now));
  EXPECT_FALSE(isProcessAliveSince(-1, now));
}

}  // namespace
}  // namespace orvex::slotkeeper
