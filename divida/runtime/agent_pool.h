// The agent process pool: at most four agent processes, each owned by the
// serve loop's thread. Empty until the agent runtime launches agents.
//
// Not thread-safe: used under the state lock, on the serve loop's thread.
#pragma once

#include <cstddef>

namespace orvex::divida {

inline constexpr std::size_t kMaxPoolEntries = 4;

struct AgentPool {
  std::size_t entryCount = 0;
};

}  // namespace orvex::divida
