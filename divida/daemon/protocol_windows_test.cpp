/*
 * Checks how protocolWindowsFrom turns a list of "NAME=value" environment entries into three
 * protocol timing windows, and how applyProtocolWindows copies them into a DaemonContext. The
 * tests cover the values used when no variable is set, the inclusive bounds of each window, and
 * that the first duplicate entry wins. They also check that every malformed or out-of-range value
 * is refused with a message naming its variable and its range.
 */
#include "divida/daemon/protocol_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "divida/daemon/daemon_context.h"

namespace orvex::divida {
namespace {

TEST(ProtocolWindows, UnsetVariablesLeaveTheLengthsTheProtocolWasBuiltWith) {
  // An unrelated entry and an unknown name with the daemon's prefix are both ignored rather than
  // refused.
  const auto windows = protocolWindowsFrom(std::vector<std::string>{"PATH=/usr/bin", "ORVEX_DIVIDA_OTHER=5"});
  ASSERT_TRUE(windows) << windows.error();
  // With nothing set, the windows are 30000 ms, 30000 ms and 15 s.
  EXPECT_EQ(windows->restartReconciliationMs, 30'000);
  EXPECT_EQ(windows->cancellationConfirmationMs, 30'000);
  EXPECT_EQ(windows->keepaliveIntervalSeconds, 15);

  // What start-up applies when nothing is set is what a context starts with.
  DaemonContext applied;
  // The fields are set to 1 first so that the comparison below only passes if applying the windows
  // overwrites them.
  applied.restartReconciliationWindowMs = 1;
  applied.cancellationConfirmationTimeoutMs = 1;
  applied.eventSubscription.keepaliveIntervalMs = 1;
  applyProtocolWindows(*windows, applied);
  // A default-built context is the reference, so these default windows and the context's own
  // initial values cannot drift apart unnoticed.
  const DaemonContext fresh;
  EXPECT_EQ(applied.restartReconciliationWindowMs, fresh.restartReconciliationWindowMs);
  EXPECT_EQ(applied.cancellationConfirmationTimeoutMs, fresh.cancellationConfirmationTimeoutMs);
  EXPECT_EQ(applied.eventSubscription.keepaliveIntervalMs, fresh.eventSubscription.keepaliveIntervalMs);
}

TEST(ProtocolWindows, EachVariableSetsItsWindowUpToItsBounds) {
  // The lower bounds (1000, 1000 and 1) are accepted as they are, which shows that each range is
  // inclusive.
  const auto lowest = protocolWindowsFrom(std::vector<std::string>{
      "ORVEX_DIVIDA_RESTART_WINDOW_MS=1000", "ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=1000",
      "ORVEX_DIVIDA_KEEPALIVE_SECONDS=1"});
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->restartReconciliationMs, 1000);
  EXPECT_EQ(lowest->cancellationConfirmationMs, 1000);
  EXPECT_EQ(lowest->keepaliveIntervalSeconds, 1);

  // The first entry of a name counts, as for getenv.
  const auto highest = protocolWindowsFrom(std::vector<std::string>{
      "ORVEX_DIVIDA_RESTART_WINDOW_MS=3600000", "ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=3600000",
      "ORVEX_DIVIDA_KEEPALIVE_SECONDS=300", "ORVEX_DIVIDA_KEEPALIVE_SECONDS=0"});
  // The later KEEPALIVE_SECONDS=0 would be refused on its own, so passing here shows that the
  // later duplicate is never read.
  ASSERT_TRUE(highest) << highest.error();
  EXPECT_EQ(highest->restartReconciliationMs, 3'600'000);
  EXPECT_EQ(highest->cancellationConfirmationMs, 3'600'000);
  EXPECT_EQ(highest->keepaliveIntervalSeconds, 300);

  DaemonContext context;
  applyProtocolWindows(*lowest, context);
  EXPECT_EQ(context.restartReconciliationWindowMs, 1000);
  EXPECT_EQ(context.cancellationConfirmationTimeoutMs, 1000);
  // The window is read in seconds but stored in milliseconds: 1 s becomes 1000 ms.
  EXPECT_EQ(context.eventSubscription.keepaliveIntervalMs, 1000);
}

TEST(ProtocolWindows, AValueOutsideItsBoundsOrNotAWholeNumberIsRefusedByName) {
  // Each refusal text is compared exactly, so it must keep the variable name and both bounds.
  const std::string restart = "ORVEX_DIVIDA_RESTART_WINDOW_MS must be a whole number from 1000 to 3600000";
  const std::string cancel = "ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS must be a whole number from 1000 to 3600000";
  const std::string keepalive = "ORVEX_DIVIDA_KEEPALIVE_SECONDS must be a whole number from 1 to 300";
  const struct {
    const char* entry;
    // The refusals refer to the strings declared above, which outlive the array.
    const std::string& refusal;
  } cases[] = {
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=999", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=3600001", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=-2000", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=+2000", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=2000 ", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=2s", restart},
      {"ORVEX_DIVIDA_RESTART_WINDOW_MS=99999999999999999999999", restart},
      {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=0", cancel},
      {"ORVEX_DIVIDA_CANCEL_CONFIRMATION_MS=1e4", cancel},
      {"ORVEX_DIVIDA_KEEPALIVE_SECONDS=0", keepalive},
      {"ORVEX_DIVIDA_KEEPALIVE_SECONDS=301", keepalive},
      {"ORVEX_DIVIDA_KEEPALIVE_SECONDS=1.5", keepalive},
  };
  for (const auto& c : cases) {
    // A valid unrelated entry comes first, so the refusal cannot depend on the bad entry being
    // alone.
    const auto windows = protocolWindowsFrom(std::vector<std::string>{"PATH=/usr/bin", c.entry});
    ASSERT_FALSE(windows) << c.entry;
    // Empty values, signs, trailing blanks, units, exponents, decimals and overflowing digits all
    // get the same range message, not a separate parse error.
    EXPECT_EQ(windows.error(), c.refusal) << c.entry;
  }
}

}  // namespace
}  // namespace orvex::divida
