// The worktree list of the panel: which worktrees pass the search and the
// two filters, their order under the eight sorts, the 200-row cap, the list
// node with its column sort actions, and each row with its state badge,
// relative update time and context actions. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/worktrees/errors.h"
#include "plugins/worktrees/repository.h"
#include "plugins/worktrees/view_state.h"

namespace orvex::branchyard {

// Rows built at most; the answer stays bounded however many worktrees exist.
inline constexpr std::size_t kMaximumRows = 200;
// Titles of context actions are cut to this many scalars.
inline constexpr std::size_t kTitleScalars = 120;

// The branch, or "detached-" and the first 8 characters of the head.
std::string worktreeLabel(const WorktreeRecord& record);
std::vector<WorktreeRecord> visibleWorktrees(const std::vector<WorktreeRecord>& records, const WorktreeViewState& state);
bool worktreePrecedes(const WorktreeRecord& a, const WorktreeRecord& b, WorktreeSort sort);
std::string relativeUpdatedText(Seconds date, Seconds now);
json::Value worktreeList(const RepositorySnapshot& snapshot, const std::string& focusedPath,
                         const WorktreeViewState& state, Seconds now);
// The row titles of a content root's first list (the self-test's reader).
std::expected<std::set<std::string>, BranchyardError> visibleWorktreeTitles(const json::Value& root);

}  // namespace orvex::branchyard
