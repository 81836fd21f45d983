/*
 * Carries out the worktree panel's actions on a repository by running git through a CommandRunner.
 * Creation first has git validate the new branch name. It then picks either the repository's setup
 * script or a git worktree add command and starts it detached, with its own small environment.
 * PendingOperationRunner::perform takes a confirmed operation and resolves worktree ids through
 * the row map. It runs every refusal check for the whole request before any merge or removal, then
 * runs those one at a time and stops at the first failure. Successful merges and removals drop the
 * cached dirty state of the paths they touched.
 */
#include "plugins/worktrees/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/posix/account_home.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/worktrees/desktop.h"

namespace orvex::branchyard {

namespace {

// Used for the creation child only when the plug-in's own PATH is unset.
const char* const kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// stat follows symlinks, so a link to a regular executable file passes; directories and missing
// files fail.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first character must be an ASCII letter or digit, and the rest may also be ".", "_" or "-".
// For example "v1.2_a-b" passes, while "feat/x" fails on the slash and "-x" fails on its first
// character. An empty name fails.
bool matchesScriptPattern(const std::string& name) {
  if (name.empty()) return false;
  const auto simple = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!simple(name[0])) return false;
  for (const char c : name) {
    if (!simple(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// A null row map and an unknown id give the same unknownWorktree error. On success the optional
// always holds the found record, which is why callers dereference it twice.
std::expected<std::optional<WorktreeRecord>, BranchyardError> rowOf(const WorktreeRows* rows, const std::string& id) {
  if (rows == nullptr) return std::unexpected(BranchyardError::unknownWorktree());
  const auto found = rows->find(id);
  if (found == rows->end()) return std::unexpected(BranchyardError::unknownWorktree());
  return found->second;
}

// Keeps the order of ids, stops at the first unknown one, and repeats a record if its id is
// repeated.
std::expected<std::vector<WorktreeRecord>, BranchyardError> rowsOf(const WorktreeRows* rows,
                                                                   const std::vector<std::string>& ids) {
  std::vector<WorktreeRecord> out;
  for (const std::string& id : ids) {
    auto row = rowOf(rows, id);
    if (!row) return std::unexpected(row.error());
    out.push_back(**row);
  }
  return out;
}

}  // namespace

// A runner failure counts as "no such branch"; show-ref exits non-zero, printing nothing, when the
// ref is missing.
bool branchExists(const CommandRunner& runner, const std::string& root, const std::string& branch) {
  const auto ran = runner.git(root, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}, kGitTimeLimit);
  return ran && ran->status == 0;
}

// A runner failure is returned as it is; a malformed name and an existing branch both give
// invalidBranch.
std::expected<void, BranchyardError> validateNewBranchName(const CommandRunner& runner, const std::string& root,
                                                           const std::string& name) {
  auto ran = runner.git(root, {"check-ref-format", "--branch", name}, kGitTimeLimit);
  if (!ran) return std::unexpected(ran.error());
  // check-ref-format accepts "-x" as a name; a new branch never starts with
  // "-" so that it cannot be read as an option by any later command.
  if (ran->status != 0 || name.starts_with('-')) return std::unexpected(BranchyardError::invalidBranch());
  // Checked only after the format check, so show-ref never sees a name that check-ref-format
  // rejected.
  if (branchExists(runner, root, name)) return std::unexpected(BranchyardError::invalidBranch());
  return {};
}

// Refuses a branch that does not exist before writing anything. The name is stored in the
// repository's local configuration under kTargetBranchKey, and a non-zero exit from git becomes an
// error through requireSuccess.
std::expected<void, BranchyardError> setTargetBranch(const CommandRunner& runner, const std::string& root,
                                                     const std::string& branch) {
  if (!branchExists(runner, root, branch)) return std::unexpected(BranchyardError::invalidBranch());
  auto ran = runner.git(root, {"config", "--local", kTargetBranchKey, branch}, kGitTimeLimit);
  if (!ran) return std::unexpected(ran.error());
  return requireSuccess(*ran);
}

// For example, main worktree "/src/app" and branch "feat/x" give "/src/app.feat-x", because the
// slash becomes "-".
std::string creationDestination(const std::string& mainWorktree, const std::string& branch) {
  // Judged per character as the user sees it, so a letter with a combining
  // accent stays one letter.
  std::string safe;
  plugins::forEachGrapheme(branch, [&](std::string_view character) {
    std::size_t i = 0;
    const char32_t first = plugins::nextScalar(character, i);
    // A grapheme is kept whole when its first scalar is a letter or number. ".", "-" and "_" are
    // kept only when they stand alone as a one-byte grapheme; anything else, such as an emoji,
    // becomes a single "-".
    const bool kept = plugins::isLetterOrNumber(first) ||
                      (character.size() == 1 && (first == '.' || first == '-' || first == '_'));
    safe += kept ? std::string(character) : std::string("-");
    return true;
  });
  const std::filesystem::path main(mainWorktree);
  // The new folder is a sibling of the main worktree, named after it.
  return (main.parent_path() / (main.filename().string() + "." + safe)).string();
}

// HOME comes from the plug-in's environment, then from accountHomeDirectory, and is empty if both
// are missing. PATH is inherited, or kDefaultPath when unset.
std::vector<std::string> creationEnvironment() {
  const char* home = std::getenv("HOME");
  const char* path = std::getenv("PATH");
  return {"HOME=" + (home != nullptr ? std::string(home) : accountHomeDirectory().value_or("")), "LANG=C", "LC_ALL=C",
          "PATH=" + std::string(path != nullptr ? path : kDefaultPath)};
}

// Expects at least one worktree in the snapshot and treats the first as the main one.
std::expected<CreationCommand, BranchyardError> creationCommand(const CommandRunner& runner,
                                                                const RepositorySnapshot& snapshot,
                                                                const std::string& name) {
  if (auto valid = validateNewBranchName(runner, snapshot.root, name); !valid) return std::unexpected(valid.error());
  const WorktreeRecord& main = snapshot.worktrees.front();
  // The setup script path is relative to the main worktree.
  const std::string script = (std::filesystem::path(main.path) / kSetupScript).string();
  // The setup script is used only when it is an executable file, the main worktree is on the
  // target branch, and the name fits the script pattern. It then runs in the main worktree with
  // the name as its only argument. Any other case falls back to git worktree add.
  if (isExecutableFile(script) && main.branch && *main.branch == snapshot.targetBranch && matchesScriptPattern(name)) {
    return CreationCommand{{script, name}, main.path};
  }
  const std::string destination = creationDestination(main.path, name);
  struct stat st{};
  // lstat does not follow links, so even a dangling symlink at the destination counts as existing
  // and blocks the creation.
  if (::lstat(destination.c_str(), &st) == 0) {
    return std::unexpected(BranchyardError::unsafeOperation("The destination already exists: " + destination));
  }
  // The target may have been made with plumbing under a name that reads as
  // an option; nothing after the marker is taken as one.
  return CreationCommand{{runner.executable(), "-C", snapshot.root, "worktree", "add", "-b", name, "--end-of-options",
                          destination, snapshot.targetBranch},
                         std::nullopt};
}

// Returns once the child has started and does not wait for it; the child gets creationEnvironment
// instead of the runner's fixed environment.
std::expected<pid_t, BranchyardError> startWorktreeCreation(const CommandRunner& runner,
                                                            const RepositorySnapshot& snapshot,
                                                            const std::string& name) {
  auto command = creationCommand(runner, snapshot, name);
  if (!command) return std::unexpected(command.error());
  return startDetached(command->argv, creationEnvironment(), command->workingDirectory);
}

// Inverts the repository's dirty check; its errors pass through unchanged.
std::expected<bool, BranchyardError> PendingOperationRunner::isClean(const std::string& path) {
  auto dirty = repository_.isDirty(path);
  if (!dirty) return std::unexpected(dirty.error());
  return !*dirty;
}

// Takes the first non-prunable worktree checked out on the target branch, and refuses if it has
// changes. If no worktree has the target checked out, the error asks the user to check it out.
std::expected<WorktreeRecord, BranchyardError> PendingOperationRunner::targetWorktree(const RepositorySnapshot& snapshot) {
  for (const WorktreeRecord& w : snapshot.worktrees) {
    if (w.branch && *w.branch == snapshot.targetBranch && !w.prunable) {
      auto clean = isClean(w.path);
      if (!clean) return std::unexpected(clean.error());
      if (!*clean) {
        return std::unexpected(
            BranchyardError::unsafeOperation("Commit or stash changes in the " + snapshot.targetBranch + " worktree first."));
      }
      return w;
    }
  }
  return std::unexpected(
      BranchyardError::unsafeOperation("Check out " + snapshot.targetBranch + " in a worktree before merging into it."));
}

std::expected<std::string, BranchyardError> PendingOperationRunner::mergeSourceBranch(const RepositorySnapshot& snapshot,
                                                                                      const WorktreeRecord& source) {
  // A detached worktree has no branch and is refused along with the target itself.
  if (!source.branch || *source.branch == snapshot.targetBranch) {
    return std::unexpected(BranchyardError::unsafeOperation("The target branch cannot be merged into itself."));
  }
  auto clean = isClean(source.path);
  if (!clean) return std::unexpected(clean.error());
  if (!*clean) {
    return std::unexpected(BranchyardError::unsafeOperation("Commit or stash changes in " + *source.branch + " before merging."));
  }
  return *source.branch;
}

std::expected<void, BranchyardError> PendingOperationRunner::mergeBranch(const WorktreeRecord& target,
                                                                         const WorktreeRecord& source,
                                                                         const std::string& branch) {
  // Runs in the target worktree. --no-edit keeps git from opening an editor, and --end-of-options
  // keeps a branch beginning with "-" from being read as an option.
  auto ran = repository_.runner().git(target.path, {"merge", "--no-edit", "--end-of-options", branch},
                                      kMergeRemoveTimeLimit);
  if (!ran) return std::unexpected(ran.error());
  // A conflict or any other non-zero exit is left in the target worktree; the message names that
  // path, not git's output.
  if (ran->status != 0) return std::unexpected(BranchyardError::commandFailed("Merge needs attention in " + target.path + "."));
  // Only after a successful merge are the cached dirty states of both worktrees dropped, so they
  // are checked again.
  repository_.dirtyCache().erase(target.path);
  repository_.dirtyCache().erase(source.path);
  return {};
}

std::expected<void, BranchyardError> PendingOperationRunner::mergeWorktrees(const RepositorySnapshot& snapshot,
                                                                            const std::vector<WorktreeRecord>& sources) {
  // The target and every source are checked before the first merge, so one dirty source refuses
  // the whole batch with nothing changed.
  auto target = targetWorktree(snapshot);
  if (!target) return std::unexpected(target.error());
  std::vector<std::string> branches;
  for (const WorktreeRecord& source : sources) {
    auto branch = mergeSourceBranch(snapshot, source);
    if (!branch) return std::unexpected(branch.error());
    branches.push_back(*branch);
  }
  // branches[i] belongs to sources[i]. Merges run in order, and a failure keeps the earlier
  // merges.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto merged = mergeBranch(*target, sources[i], branches[i]); !merged) return merged;
  }
  return {};
}

std::expected<void, BranchyardError> PendingOperationRunner::checkRemovable(const RepositorySnapshot& snapshot,
                                                                            const WorktreeRecord& record) {
  // Refuses the worktree at the snapshot root, the one on the target branch, a locked one and one
  // with changes, in that order.
  if (record.path == snapshot.root || (record.branch && *record.branch == snapshot.targetBranch)) {
    return std::unexpected(BranchyardError::unsafeOperation("The focused or target worktree cannot be removed here."));
  }
  if (record.locked) return std::unexpected(BranchyardError::unsafeOperation("Unlock this worktree before removing it."));
  auto clean = isClean(record.path);
  if (!clean) return std::unexpected(clean.error());
  if (!*clean) {
    return std::unexpected(
        BranchyardError::unsafeOperation("Commit or stash local changes before removing this worktree."));
  }
  return {};
}

std::expected<void, BranchyardError> PendingOperationRunner::removeWorktree(const RepositorySnapshot& snapshot,
                                                                            const WorktreeRecord& record) {
  // Runs from the root without forcing, so git's own refusals come back through requireSuccess.
  auto ran = repository_.runner().git(snapshot.root, {"worktree", "remove", "--end-of-options", record.path},
                                      kMergeRemoveTimeLimit);
  if (!ran) return std::unexpected(ran.error());
  if (auto ok = requireSuccess(*ran); !ok) return ok;
  repository_.dirtyCache().erase(record.path);
  return {};
}

std::expected<void, BranchyardError> PendingOperationRunner::perform(const std::optional<PendingOperation>& pending,
                                                                     const RepositorySnapshot& snapshot,
                                                                     const WorktreeRows* rows) {
  // No pending operation is a success that does nothing.
  if (!pending) return {};
  if (const auto* op = std::get_if<MergeOne>(&*pending)) {
    auto row = rowOf(rows, op->worktreeID);
    if (!row) return std::unexpected(row.error());
    auto target = targetWorktree(snapshot);
    if (!target) return std::unexpected(target.error());
    // The row is resolved and the target checked before the source, so an unknown id is reported
    // first.
    auto branch = mergeSourceBranch(snapshot, **row);
    if (!branch) return std::unexpected(branch.error());
    return mergeBranch(*target, **row, *branch);
  }
  if (const auto* op = std::get_if<MergeMany>(&*pending)) {
    auto sources = rowsOf(rows, op->worktreeIDs);
    if (!sources) return std::unexpected(sources.error());
    return mergeWorktrees(snapshot, *sources);
  }
  if (const auto* op = std::get_if<RemoveOne>(&*pending)) {
    auto row = rowOf(rows, op->worktreeID);
    if (!row) return std::unexpected(row.error());
    // The checks run before removal, so a refused worktree is never passed to git.
    if (auto ok = checkRemovable(snapshot, **row); !ok) return ok;
    return removeWorktree(snapshot, **row);
  }
  if (const auto* op = std::get_if<RemoveMany>(&*pending)) {
    auto targets = rowsOf(rows, op->worktreeIDs);
    if (!targets) return std::unexpected(targets.error());
    // Every worktree is checked first, so one ineligible worktree refuses the whole request. A
    // removal that fails later leaves the earlier ones removed.
    for (const WorktreeRecord& record : *targets) {
      if (auto ok = checkRemovable(snapshot, record); !ok) return ok;
    }
    for (const WorktreeRecord& record : *targets) {
      if (auto ok = removeWorktree(snapshot, record); !ok) return ok;
    }
    return {};
  }
  // Every other alternative, which the panel confirms as pruning a stale registration, ends here.
  // git worktree prune clears every stale registration, not only the one shown, and it ignores
  // rows.
  auto ran = repository_.runner().git(snapshot.root, {"worktree", "prune"}, kGitTimeLimit);
  if (!ran) return std::unexpected(ran.error());
  return requireSuccess(*ran);
}

}  // namespace orvex::branchyard
