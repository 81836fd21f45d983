// The worktree panel's content tree: banner, metrics, search, the two
// filters, the merge-target button and chooser, the selection bar, the
// confirmation of a pending destructive operation, the worktree list, the
// creation field and the footer; and the small content shown in its place
// when there is no usable repository. Pure but for the clock; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/json/value.h"
#include "plugins/worktrees/errors.h"
#include "plugins/worktrees/repository.h"
#include "plugins/worktrees/view_state.h"

namespace orvex::branchyard {

// Messages shown in the panel are cut to this many scalars.
inline constexpr std::size_t kMessageScalars = 500;

// `creatingBranch`: the branch of the creation running for this repository.
json::Value worktreePanelContent(const RepositorySnapshot& snapshot, const std::string& focusedPath,
                                 const WorktreeViewState& state, const std::optional<std::string>& creatingBranch,
                                 Seconds now);
// The "Worktrees unavailable" state node with `message`.
json::Value unavailableContent(std::string_view message);
// The one-line panel text of an error: its description or the generic text,
// display-safe, at most kMessageScalars.
std::string panelMessage(const BranchyardError& error);

}  // namespace orvex::branchyard
