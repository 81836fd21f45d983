#include "divida/api/control_session.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"
#include "divida/state/testing/faulty_io.h"

namespace orvex::divida {
namespace {

using testing::FaultyIo;

// How long a test waits for something that must happen; a failure, never a pace.
constexpr std::chrono::seconds kMustHappen{30};

class ControlSessionTest : public ::testing::Test {
 protected:
  ControlSessionTest() {
    // Standard input is scripted, so that a failing output thread puts
    // nothing over the test process's own descriptor 0.
    io_.scriptedStdin = "";
    RuntimeConfiguration config;
    config.installationId = "123e4567-e89b-42d3-a456-426614174000";
    session_.emplace(io_, config);
  }

  // Queues `response` as the answer to one message.
  Result<void> queue(std::string response, RequestId id = nullptr) {
    if (auto begun = beginControlMessage(*session_); !begun) return begun;
    return finishControlMessage(*session_, id, std::move(response));
  }

  // Takes and releases everything queued, as the output thread would.
  std::vector<std::string> drain() {
    std::array<std::string, kResponseRingSlots> batch;
    const std::size_t count = takeResponses(*session_, batch);
    responsesWritten(*session_);
    return {batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count)};
  }

  // Starts queueing `response` on another thread; it must wait for room.
  std::future<Result<void>> queueLater(std::string response) {
    return std::async(std::launch::async, [this, r = std::move(response)]() mutable { return queue(std::move(r)); });
  }

  FaultyIo io_;
  std::optional<ControlSession> session_;
};

TEST_F(ControlSessionTest, FullRingMakesTheNextResponseWaitNotFail) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue("r" + std::to_string(i)));
  auto ninth = queueLater("r8");
  // It cannot have been queued: the ring holds eight.
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(drain(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
  ASSERT_EQ(ninth.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_TRUE(ninth.get().has_value());
  EXPECT_EQ(drain(), std::vector<std::string>{"r8"});
}

TEST_F(ControlSessionTest, ByteBudgetCountsFramesBeingWritten) {
  const std::string frame(kMaxResponseBytes, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue(frame));  // exactly the 4 MiB budget
  // Taken by the writer but not yet written: still counted.
  std::array<std::string, kResponseRingSlots> batch;
  ASSERT_EQ(takeResponses(*session_, batch), 4u);
  auto next = queueLater("small");
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  responsesWritten(*session_);
  ASSERT_EQ(next.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());
  EXPECT_EQ(drain(), std::vector<std::string>{"small"});
}

TEST_F(ControlSessionTest, RoomForAnyResponseNeedsAFreeSlotAndAFrameOfBudget) {
  auto room = waitForResponseRoom(*session_, 0);
  ASSERT_TRUE(room.has_value());
  EXPECT_TRUE(*room);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue(std::string(kMaxResponseBytes, 'x')));
  ASSERT_TRUE(queue("1"));  // 3 MiB + 1 byte: a largest frame would not fit
  room = waitForResponseRoom(*session_, 1);
  ASSERT_TRUE(room.has_value());
  EXPECT_FALSE(*room);
  drain();
  room = waitForResponseRoom(*session_, 0);
  ASSERT_TRUE(room.has_value());
  EXPECT_TRUE(*room);
}

TEST_F(ControlSessionTest, OversizedResponseBecomesAResourceLimitError) {
  const std::string largest(kMaxResponseBytes, 'x');
  ASSERT_TRUE(queue(largest, std::int64_t{41}));
  ASSERT_TRUE(queue(largest + "x", std::int64_t{42}));
  EXPECT_EQ(drain(), (std::vector<std::string>{largest, R"({"jsonrpc":"2.0","id":42,"error":{"code":-32021,)"
                                                        R"("message":"resource_limit","data":{"error_code":)"
                                                        R"("resource_limit","retryable":false}}})"}));
  EXPECT_TRUE(queue("still serving"));
}

TEST_F(ControlSessionTest, OutputThreadWritesEveryQueuedResponseInOrderBeforeItStops) {
  auto thread = startOutputThread(*session_);
  ASSERT_TRUE(thread.has_value());
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(queue("{\"n\":" + std::to_string(i) + "}"));
    expected += "{\"n\":" + std::to_string(i) + "}\n";
  }
  stopControlSession(*session_);
  joinOutputThread(*thread);
  EXPECT_EQ(readControlSessionFlags(*session_), std::nullopt);
  closeControlSessionOutput(*session_);
  EXPECT_EQ(io_.capturedStdout, expected);
}

TEST_F(ControlSessionTest, OutputThreadRunsOnALargeStackWithAGuard) {
  auto thread = startOutputThread(*session_);
  ASSERT_TRUE(thread.has_value());
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(thread->handle, &attr), 0);
  std::size_t stack = 0;
  std::size_t guard = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  stopControlSession(*session_);
  joinOutputThread(*thread);
  EXPECT_GE(stack, kOutputThreadStackBytes);
  EXPECT_EQ(guard, kOutputThreadGuardBytes);
}

TEST_F(ControlSessionTest, WriteFailureClosesTheOutputAndReleasesEveryWaiter) {
  io_.stdoutFault = Error::BrokenPipe;
  // The byte budget is spent, and stays spent while the frames are being
  // written: the waiter can only be released by the failure.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue(std::string(kMaxResponseBytes, 'x')));
  auto waiting = queueLater("r");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  auto thread = startOutputThread(*session_);
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(waiting.wait_for(kMustHappen), std::future_status::ready);
  const auto released = waiting.get();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), Error::BrokenPipe);
  joinOutputThread(*thread);  // ended by itself
  EXPECT_EQ(readControlSessionFlags(*session_), Error::BrokenPipe);
  EXPECT_TRUE(io_.stdinDetached);
  const auto refused = beginControlMessage(*session_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::BrokenPipe);
  closeControlSessionOutput(*session_);
}

TEST_F(ControlSessionTest, ClosingDropsWhatIsQueued) {
  ASSERT_TRUE(queue("a"));
  ASSERT_TRUE(queue("b"));
  closeControlSessionOutput(*session_);
  EXPECT_EQ(drain(), std::vector<std::string>{});
  const auto refused = queue("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kSessionEnded);
  const auto room = waitForResponseRoom(*session_, 0);
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error(), kSessionEnded);
}

}  // namespace
}  // namespace orvex::divida
