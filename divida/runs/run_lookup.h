// Finding a run or a task in the state, and whether a run has finished: the
// look-ups that both a run's transition and the runtime message table need,
// kept apart from either so neither depends on the other for them.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {

bool isTerminalRunState(RunState state);

// Positions in the state's lists, through the id indexes.
std::optional<std::size_t> findRunIndex(const DurableState& state, std::string_view runId);
std::optional<std::size_t> findTaskIndex(const DurableState& state, std::string_view taskId);

}  // namespace orvex::divida
