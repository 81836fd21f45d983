// The execution runtime state: what this daemon holds to run agents for a
// coordinating daemon. Created at start-up with the installation id as its
// execution source id and one random id that stays the same for the whole
// process; it holds no execution runtime until one is bound.
//
// Not thread-safe: used under the state lock.
#pragma once

#include <cstddef>
#include <string>

namespace orvex::divida {

inline constexpr std::size_t kMaxExecutionRuntimes = 4;

struct ExecutionRuntimeState {
  std::string executionSourceId;
  std::string processRuntimeId;
  std::size_t runtimeCount = 0;
};

}  // namespace orvex::divida
