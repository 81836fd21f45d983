/*
 * Prepares the target-branch chooser and the worktree selections the merge and remove actions act
 * on, from one RepositorySnapshot and the view state. The chooser filters branches by a trimmed,
 * lowercased query, puts the current target first and ranks the rest.
 */
#include "plugins/worktrees/choices.h"

#include <algorithm>

#include "plugins/kit/unicode_text.h"

namespace orvex::branchyard {

std::string preparedQuery(std::string_view text) {
  return plugins::lowercased(plugins::trimWhitespaceAndNewlines(text));
}

std::set<std::string> filterBranches(const std::set<std::string>& branches, const std::string& query) {
  if (query.empty()) return branches;
  std::set<std::string> out;
  for (const std::string& name : branches) {
    // The query must already be lowercased, as preparedQuery leaves it; names are lowercased here,
    // so matching ignores case.
    if (plugins::lowercased(name).find(query) != std::string::npos) out.insert(name);
  }
  return out;
}

TargetChooser targetChooser(const RepositorySnapshot& snapshot, const WorktreeViewState& state) {
  const std::string query = preparedQuery(state.targetSearch);
  const std::set<std::string> matching = filterBranches(snapshot.branches, query);
  struct Candidate {
    std::string name;
    bool prefix;
  };
  std::vector<Candidate> sorted;
  for (const std::string& name : matching) {
    sorted.push_back({name, !query.empty() && plugins::lowercased(name).starts_with(query)});
  }
  // Branches that begin with the query come first, then natural order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& b) {
    if (a.prefix != b.prefix) return a.prefix;
    return plugins::naturalOrder(a.name, b.name) < 0;
  });
  TargetChooser chooser;
  chooser.matches = matching.size();
  // The current target always fills the first slot, matched or not, and is skipped below so it
  // appears once.
  chooser.choices.push_back({"target-option-0", snapshot.targetBranch});
  for (const Candidate& c : sorted) {
    if (chooser.choices.size() == kMaximumTargetChoices) break;
    if (c.name == snapshot.targetBranch) continue;
    chooser.choices.push_back({"target-option-" + std::to_string(chooser.choices.size()), c.name});
  }
  const bool targetMatches =
      query.empty() || plugins::lowercased(snapshot.targetBranch).find(query) != std::string::npos;
  // shown leaves out the target's slot unless it matches: target "main", query "fe" and matches
  // "feature" and "fe-b" give three choices and shown 2.
  chooser.shown = chooser.choices.size() - 1 + (targetMatches ? 1 : 0);
  return chooser;
}

std::vector<TargetBranchChoice> targetBranchChoices(const RepositorySnapshot& snapshot, const WorktreeViewState& state) {
  return targetChooser(snapshot, state).choices;
}

std::vector<WorktreeRecord> mergeableSelection(const RepositorySnapshot& snapshot, const std::set<std::string>& selected) {
  std::vector<WorktreeRecord> out;
  for (const WorktreeRecord& w : snapshot.worktrees) {
    // Mergeable needs a branch other than the target, not yet merged, not prunable, and a dirty
    // flag that is not true.
    if (!selected.contains(worktreeID(w.path)) || w.prunable || !w.branch || *w.branch == snapshot.targetBranch ||
        w.merged || w.dirty == true) {
      continue;
    }
    out.push_back(w);
  }
  return out;
}

std::vector<WorktreeRecord> removableSelection(const RepositorySnapshot& snapshot, const std::set<std::string>& selected) {
  std::vector<WorktreeRecord> out;
  for (const WorktreeRecord& w : snapshot.worktrees) {
    // Removal refuses the root worktree, one on the target branch, and a locked, prunable or dirty
    // one; a detached one may be removed though it cannot be merged.
    if (!selected.contains(worktreeID(w.path)) || w.path == snapshot.root ||
        (w.branch && *w.branch == snapshot.targetBranch) || w.locked || w.prunable || w.dirty == true) {
      continue;
    }
    out.push_back(w);
  }
  return out;
}

}  // namespace orvex::branchyard
