// Two small decisions of the worktree panel, pure functions of a snapshot and
// a view state: which local branches the merge-target chooser offers for the
// current search (the current target always first, at most 20), with the two
// counts the chooser reports; and which selected worktrees a bulk merge or
// a bulk removal may act on. Thread-safe.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "plugins/worktrees/repository.h"
#include "plugins/worktrees/view_state.h"

namespace orvex::branchyard {

inline constexpr std::size_t kMaximumTargetChoices = 20;

struct TargetBranchChoice {
  std::string id;  // "target-option-" and the position: names a place in this list, not a branch
  std::string branch;
};

struct TargetChooser {
  std::vector<TargetBranchChoice> choices;  // never empty
  std::size_t matches = 0;  // local branches matching the search, the target included
  std::size_t shown = 0;    // offered choices that match the search
};

// A search text trimmed of white space and line breaks, lower-cased.
std::string preparedQuery(std::string_view text);
std::set<std::string> filterBranches(const std::set<std::string>& branches, const std::string& query);
TargetChooser targetChooser(const RepositorySnapshot& snapshot, const WorktreeViewState& state);
std::vector<TargetBranchChoice> targetBranchChoices(const RepositorySnapshot& snapshot, const WorktreeViewState& state);

std::vector<WorktreeRecord> mergeableSelection(const RepositorySnapshot& snapshot, const std::set<std::string>& selected);
std::vector<WorktreeRecord> removableSelection(const RepositorySnapshot& snapshot, const std::set<std::string>& selected);

}  // namespace orvex::branchyard
