// One git repository read into a snapshot: its top level and common git
// directory, the merge target branch, every registered worktree with its
// branch, flags, tip date, distance from the target and merged state, and
// the local branch names. The repository object also keeps the one state
// that outlives a snapshot: whether each worktree had local changes, checked
// a few worktrees at a time in a rotating window so a snapshot runs a
// bounded number of status commands however many worktrees there are.
//
// Reads only; blocking (every git run waits). Used from one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/worktrees/git_runner.h"

namespace orvex::branchyard {

using Seconds = double;  // since the Unix epoch
// The sentinel of an unknown date: 0001-01-01T00:00:00Z.
inline constexpr Seconds kDistantPast = -62'135'596'800.0;
// Slots of the rotating status window per snapshot, and how long a check stays fresh.
inline constexpr std::int64_t kDirtyCheckBudget = 4;
inline constexpr Seconds kDirtyFreshness = 60.0;
// The local configuration key that names the merge target.
inline constexpr const char* kTargetBranchKey = "orvex.branchyard.targetBranch";
// Branches whose distance the old-git fallback counts with one rev-list each.
inline constexpr std::size_t kFallbackCountLimit = 200;

struct WorktreeRecord {
  std::string path;
  std::string head;
  std::optional<std::string> branch;
  bool locked = false;
  bool prunable = false;
  Seconds commitDate = kDistantPast;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  bool merged = false;
  std::optional<bool> dirty;
  Seconds updatedAt = kDistantPast;

  bool operator==(const WorktreeRecord&) const = default;
};

struct RepositorySnapshot {
  std::string root;
  std::string commonDirectory;
  std::string targetBranch;
  std::vector<WorktreeRecord> worktrees;
  std::set<std::string> branches;
};

struct DirtyCacheEntry {
  bool dirty = false;
  Seconds checkedAt = 0;
};

struct RefState {
  Seconds date = kDistantPast;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
};

class WorktreeRepository {
 public:
  explicit WorktreeRepository(CommandRunner runner = CommandRunner()) : runner_(std::move(runner)) {}

  std::expected<RepositorySnapshot, BranchyardError> snapshot(const std::string& directory, Seconds now,
                                                              std::int64_t budget);
  // A fresh answer, neither read from nor written to the cache.
  std::expected<bool, BranchyardError> isDirty(const std::string& worktreePath) const;

  const CommandRunner& runner() const { return runner_; }
  std::map<std::string, DirtyCacheEntry>& dirtyCache() { return dirtyCache_; }
  std::int64_t dirtyCursor() const { return dirtyCursor_; }

 private:
  // git status of one worktree: whether it lists anything.
  std::expected<bool, BranchyardError> statusShowsChanges(const std::string& worktreePath,
                                                          double timeLimitSeconds) const;
  void refreshDirtyWindow(const std::vector<WorktreeRecord>& worktrees, Seconds now, std::int64_t budget);
  std::map<std::string, RefState> fallbackRefStates(const std::string& root, const std::string& targetTip,
                                                    const std::vector<WorktreeRecord>& worktrees) const;

  CommandRunner runner_;
  std::map<std::string, DirtyCacheEntry> dirtyCache_;
  std::int64_t dirtyCursor_ = 0;
};

// "worktree list --porcelain -z" output; paths and branches keep their bytes.
std::vector<WorktreeRecord> parseWorktreePorcelain(std::string_view bytes);
// Branch listing lines "name NUL object NUL unix-time NUL ahead behind";
// lines of any other shape are skipped. Names keep their bytes.
std::map<std::string, RefState> parseRefStates(std::string_view bytes);
// The old-git listing without the distance: "name NUL object NUL unix-time".
// Gives each name its date and its tip's object name.
std::map<std::string, std::pair<RefState, std::string>> parseRefDates(std::string_view bytes);

// The arguments after the prefix of the status check of one worktree.
std::vector<std::string> statusArguments();

}  // namespace orvex::branchyard
