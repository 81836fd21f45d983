// slotkeeper --self-test: a throw-away queue in the temporary directory with
// five requests, one slot owner and one malformed request, run through the
// scan, the panel and the request engine against fixed expectations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "plugins/buildslots/store.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::slotkeeper {

struct SlotkeeperSelfTests {
  struct FixtureRecord {
    std::uint64_t ticket = 0;
    SlotkeeperState state = SlotkeeperState::queued;
    std::string workspace;
    std::string recipe;
    std::string requester;
    std::optional<std::string> result;
  };

  // Prints the success marker to `outputFd` and returns, or fails.
  static std::expected<void, plugins::PluginFailure> run(int outputFd);
  static std::expected<void, StoreError> writeFixture(const std::string& requestsDirectory,
                                                      const FixtureRecord& fixture);
};

}  // namespace orvex::slotkeeper
