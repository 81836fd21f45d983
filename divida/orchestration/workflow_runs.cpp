/*
 * Counts non-terminal workflow runs that match a definition revision or an attachment revision,
 * each by one linear scan of all runs with its own predicate.
 */
#include "divida/orchestration/workflow_runs.h"

#include <algorithm>

namespace orvex::divida {
namespace {

template <class Matches>
std::uint32_t countActiveRuns(const StateSections& state, Matches matches) {
  // Terminal runs are skipped before the predicate is asked, and the count is narrowed to 32 bits.
  return static_cast<std::uint32_t>(std::ranges::count_if(state.workflowRuns, [&](const WorkflowRun& run) {
    return !isTerminalWorkflowRunState(run.state) && matches(run);
  }));
}

}  // namespace

std::uint32_t countActiveRunsOfDefinition(const StateSections& state, std::string_view definitionId,
                                          std::uint64_t revision) {
  return countActiveRuns(state, [&](const WorkflowRun& run) {
    // A run counts only when both its definition revision and its definition id equal the given
    // pair.
    return run.definitionRevision == revision && run.definitionId == definitionId;
  });
}

std::uint32_t countActiveRunsOfAttachment(const StateSections& state, std::string_view attachmentId,
                                          std::uint64_t revision) {
  return countActiveRuns(state, [&](const WorkflowRun& run) {
    // A run counts only when both its attachment revision and its attachment id equal the given
    // pair.
    return run.attachmentRevision == revision && run.attachmentId == attachmentId;
  });
}

}  // namespace orvex::divida
