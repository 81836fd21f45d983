// slotkeeper end to end: a build pool root in a fresh temporary directory
// that the tests fill as the outside build tools would, and the plug-in
// started on it as the host starts it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plugins/buildslots/testing/test_queue.h"
#include "tests/e2e/plugin_host.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {

inline const std::string kSlotkeeper = orvex::e2e::builtPath("plugins/buildslots/slotkeeper");
// How long a change may take to reach the host before the test fails:
// generous for sanitizer builds on a busy machine.
inline constexpr std::chrono::milliseconds kNotifyBound{3'000};
inline constexpr std::chrono::milliseconds kAnswerBound{10'000};

class SlotkeeperE2e : public ::testing::Test {
 protected:
  std::unique_ptr<PluginHost> start(const std::vector<std::string>& arguments = {});
  PluginHost::Ending run(const std::vector<std::string>& arguments, const std::string& input = "");
  // Sends one request line and returns the next output line.
  std::string request(PluginHost& host, const std::string& line);
  // Waits for a panelInvalidated line; returns its sequence, or -1.
  long long nextNotification(PluginHost& host, std::chrono::milliseconds bound = kNotifyBound);
  std::string generation() const { return (queue_.queue() / "generation").string(); }
  static double nowSeconds();

  slotkeeper::testing::TestQueue queue_;
};

}  // namespace orvex::e2e
