// What the worktree panel does to a repository: start the creation of a
// worktree on a new branch (the repository's setup script or git worktree
// add, in the background), record the merge target in the local git
// configuration, and the confirmed destructive operations: merge branches
// into the target, remove worktrees, prune stale registrations. Every
// destructive step runs only after checks that refuse anything that would
// lose work or touch the focused or target worktree; git is never forced,
// and names from outside are passed after --end-of-options.
//
// Blocking (every git run waits, the creation does not); request thread only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "plugins/worktrees/errors.h"
#include "plugins/worktrees/repository.h"
#include "plugins/worktrees/view_state.h"

namespace orvex::branchyard {

inline constexpr const char* kSetupScript = "scripts/dev-worktree.sh";

// --- creation and the merge target ---
bool branchExists(const CommandRunner& runner, const std::string& root, const std::string& branch);
std::expected<void, BranchyardError> validateNewBranchName(const CommandRunner& runner, const std::string& root,
                                                           const std::string& name);
std::expected<void, BranchyardError> setTargetBranch(const CommandRunner& runner, const std::string& root,
                                                     const std::string& branch);
// Beside the main worktree: its folder name, ".", and the branch with every
// character other than a letter, digit, ".", "-" or "_" made "-".
std::string creationDestination(const std::string& mainWorktree, const std::string& branch);

// The child a creation starts: program, argv, working directory.
struct CreationCommand {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::optional<std::string> workingDirectory;
};
// Checks the name and chooses the setup script or git; starts nothing.
std::expected<CreationCommand, BranchyardError> creationCommand(const CommandRunner& runner,
                                                                const RepositorySnapshot& snapshot,
                                                                const std::string& name);
// The environment of the creation child: HOME, a C locale and our PATH.
std::vector<std::string> creationEnvironment();
// Starts the creation without waiting for it; the pid of the running child.
std::expected<pid_t, BranchyardError> startWorktreeCreation(const CommandRunner& runner,
                                                            const RepositorySnapshot& snapshot,
                                                            const std::string& name);

// --- confirmed operations ---
using WorktreeRows = std::map<std::string, WorktreeRecord>;  // worktree id to record

class PendingOperationRunner {
 public:
  explicit PendingOperationRunner(WorktreeRepository& repository) : repository_(repository) {}
  std::expected<void, BranchyardError> perform(const std::optional<PendingOperation>& pending,
                                               const RepositorySnapshot& snapshot, const WorktreeRows* rows);

 private:
  std::expected<WorktreeRecord, BranchyardError> targetWorktree(const RepositorySnapshot& snapshot);
  std::expected<std::string, BranchyardError> mergeSourceBranch(const RepositorySnapshot& snapshot,
                                                                const WorktreeRecord& source);
  std::expected<void, BranchyardError> mergeBranch(const WorktreeRecord& target, const WorktreeRecord& source,
                                                   const std::string& branch);
  std::expected<void, BranchyardError> mergeWorktrees(const RepositorySnapshot& snapshot,
                                                      const std::vector<WorktreeRecord>& sources);
  std::expected<void, BranchyardError> checkRemovable(const RepositorySnapshot& snapshot, const WorktreeRecord& record);
  std::expected<void, BranchyardError> removeWorktree(const RepositorySnapshot& snapshot, const WorktreeRecord& record);
  // Passes when the worktree has no changes; git's refusal or the runner's error otherwise.
  std::expected<bool, BranchyardError> isClean(const std::string& path);

  WorktreeRepository& repository_;
};

}  // namespace orvex::branchyard
