// The state one worktree panel instance keeps between requests: filters,
// sort, search texts, the merge-target chooser, the selection, the one
// destructive operation waiting for confirmation and the last message. Also
// the worktree id every row, selection and action names a worktree by.
// Value types; used from the request thread only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::branchyard {

enum class WorktreeSort { Recent, Oldest, Name, NameDescending, State, StateDescending, Ahead, AheadDescending };
enum class WorktreeMergeFilter { All, Merged, Unmerged };
enum class WorktreeCleanlinessFilter { All, Clean, Dirty };

std::string_view rawValue(WorktreeSort sort);
std::string_view rawValue(WorktreeMergeFilter filter);
std::string_view rawValue(WorktreeCleanlinessFilter filter);
// Exact, case-sensitive matches of the raw values; anything else is nothing.
std::optional<WorktreeSort> worktreeSortNamed(std::string_view text);
std::optional<WorktreeMergeFilter> mergeFilterNamed(std::string_view text);
std::optional<WorktreeCleanlinessFilter> cleanlinessFilterNamed(std::string_view text);

// The destructive operations that wait for a confirmation. The names and
// paths are kept for the confirmation text; the operation itself looks the
// worktrees up again by id when it runs.
struct MergeOne {
  std::string worktreeID, branch, target;
  bool operator==(const MergeOne&) const = default;
};
struct MergeMany {
  std::vector<std::string> worktreeIDs;
  std::string target;
  bool operator==(const MergeMany&) const = default;
};
struct RemoveOne {
  std::string worktreeID, branch, path;
  bool operator==(const RemoveOne&) const = default;
};
struct RemoveMany {
  std::vector<std::string> worktreeIDs;
  bool operator==(const RemoveMany&) const = default;
};
struct PruneOne {
  std::string worktreeID, path;
  bool operator==(const PruneOne&) const = default;
};
using PendingOperation = std::variant<MergeOne, MergeMany, RemoveOne, RemoveMany, PruneOne>;

struct WorktreeViewState {
  std::string search;
  WorktreeSort sort = WorktreeSort::Recent;
  WorktreeMergeFilter mergeFilter = WorktreeMergeFilter::All;
  WorktreeCleanlinessFilter cleanlinessFilter = WorktreeCleanlinessFilter::All;
  bool targetPickerExpanded = false;
  std::string targetSearch;
  std::set<std::string> selectedWorktreeIDs;
  std::optional<PendingOperation> pending;
  std::optional<std::string> message;
  bool messageIsError = false;

  bool operator==(const WorktreeViewState&) const = default;
};

// 16 lowercase hex digits of the FNV-1a hash of the path's bytes, as git
// lists the path (no normalisation).
std::string worktreeID(std::string_view path);

}  // namespace orvex::branchyard
