/*
 * Maps run and task ids to positions in the state's lists through its id indexes, and classes run
 * states as terminal.
 */
#include "divida/runs/run_lookup.h"

#include <span>

namespace orvex::divida {

// Terminal means Succeeded or any state declared after it in RunState.
bool isTerminalRunState(RunState state) { return state >= RunState::Succeeded; }

std::optional<std::size_t> findRunIndex(const DurableState& state, std::string_view runId) {
  auto at = state.runIndex.lookup(std::span<const Run>(state.runs), runId);
  if (!at) return std::nullopt;
  return static_cast<std::size_t>(*at);
}

std::optional<std::size_t> findTaskIndex(const DurableState& state, std::string_view taskId) {
  auto at = state.taskIndex.lookup(std::span<const Task>(state.tasks), taskId);
  if (!at) return std::nullopt;
  return static_cast<std::size_t>(*at);
}

}  // namespace orvex::divida
