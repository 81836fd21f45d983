/*
 * Checks the token's capacity range, that each handler runs only once, registration after and
 * during cancel, and registrations that race a cancel from four threads.
 */
#include "plugins/kit/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvex::plugins {
namespace {

using Kind = PluginCancellationRegistration::Kind;

TEST(PluginCancellationToken, CapacityOutsideOneTo1024IsRefused) {
  // 0, -1 and 1025 lie just outside the range; 1 and 1024 are its two ends.
  for (std::int64_t bad : {0, -1, 1025}) {
    auto token = PluginCancellationToken::create(bad);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), OrvexPluginRuntimeError::invalidCapacity(
                                 "PluginCancellationToken.maximumHandlerCount", bad, 1, 1024));
  }
  EXPECT_TRUE(PluginCancellationToken::create(1).has_value());
  EXPECT_TRUE(PluginCancellationToken::create(1024).has_value());
}

TEST(PluginCancellationToken, CapacityRemovalAndCancelRunEachHandlerOnce) {
  auto token = *PluginCancellationToken::create(1);
  int runs = 0;
  auto first = token->registerHandler([&] { runs += 1; });
  ASSERT_EQ(first.kind, Kind::Registered);
  // With capacity 1 and first stored, this handler is refused. runs ending at 10 shows that
  // neither the +1 handler (removed) nor the +100 handler (refused) ever fired.
  EXPECT_EQ(token->registerHandler([&] { runs += 100; }).kind, Kind::CapacityExceeded);
  token->removeHandler(first.id);
  token->removeHandler("not-stored");
  EXPECT_EQ(token->registeredHandlerCount(), 0);
  auto second = token->registerHandler([&] { runs += 10; });
  EXPECT_EQ(second.kind, Kind::Registered);
  // Registrations compare by kind and id, so inequality here means second got a new UUID.
  EXPECT_NE(second, first);
  EXPECT_TRUE(token->cancel());
  EXPECT_FALSE(token->cancel());
  EXPECT_EQ(runs, 10);
  EXPECT_TRUE(token->isCancelled());
  EXPECT_EQ(token->registeredHandlerCount(), 0);
}

TEST(PluginCancellationToken, HandlerRegisteredAfterCancelRunsAtOnce) {
  auto token = *PluginCancellationToken::create(4);
  EXPECT_TRUE(token->cancel());
  bool ran = false;
  EXPECT_EQ(token->registerHandler([&] { ran = true; }).kind, Kind::InvokedImmediately);
  EXPECT_TRUE(ran);
  EXPECT_EQ(token->registeredHandlerCount(), 0);
}

TEST(PluginCancellationToken, HandlerMayRegisterOnTheSameTokenDuringCancel) {
  auto token = *PluginCancellationToken::create(4);
  int inner = 0;
  Kind innerKind = Kind::Registered;
  token->registerHandler([&] {
    // This inner call runs while cancel is running handlers outside the lock. cancelled_ is
    // already true, so the inner handler runs at once instead of being stored in a map that will
    // not be read again.
    innerKind = token->registerHandler([&] { inner += 1; }).kind;
  });
  EXPECT_TRUE(token->cancel());
  EXPECT_EQ(innerKind, Kind::InvokedImmediately);
  EXPECT_EQ(inner, 1);
}

TEST(PluginCancellationToken, RacingRegistrationsAreNeitherLostNorRunTwice) {
  auto token = *PluginCancellationToken::create(1024);
  std::atomic<int> runs{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = token->registerHandler([&] { runs.fetch_add(1); });
        // Every Registered or InvokedImmediately handler must run exactly once, whether it was
        // stored before cancel or arrived after it. 4 × 200 = 800 attempts stay below 1024, and
        // any capacity refusals would be excluded from the count anyway.
        if (r.kind != Kind::CapacityExceeded) accepted.fetch_add(1);
      }
    });
  }
  token->cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), accepted.load());
}

}  // namespace
}  // namespace orvex::plugins
