/*
 * Builds a repository snapshot by running git through runner_ in a fixed order. It finds the top
 * level and the common directory, parses the NUL-separated worktree listing and picks a merge
 * target: the configured key, else the first worktree's branch, else "main", retrying once with
 * the first worktree's branch if the candidate does not resolve. It then reads each branch's date
 * and ahead/behind counts against the target tip, marks merged branches and copies dirty flags
 * from dirtyCache_. That cache is refreshed by a rotating window that persists, with dirtyCursor_,
 * across calls.
 */
#include "plugins/worktrees/repository.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numeric>

namespace orvex::branchyard {

namespace {

// Splits at `separator`; empty pieces are kept or dropped as asked.
std::vector<std::string_view> split(std::string_view bytes, char separator, bool keepEmpty) {
  // Example: "a\n\nb\n" with keepEmpty gives "a", "", "b", "" and without it gives "a", "b". Empty
  // input gives one empty piece only with keepEmpty.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // `<=` lets a trailing separator yield a final empty piece. When find fails, the min clamps
  // `end` to the size, which ends the loop.
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find(separator, start), bytes.size());
    if (end > start || keepEmpty) pieces.push_back(bytes.substr(start, end - start));
    if (end == bytes.size()) break;
    start = end + 1;
  }
  if (!keepEmpty && !pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// Numbers must fill the whole text. from_chars rejects a leading '+', so a single one is stripped
// here, while "+-" and "++" are rejected. "12x" fails the end check, and "inf" parses but fails
// isfinite.
std::optional<double> wholeDouble(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Same rule for integers: "+5" gives 5 and "+-5" is rejected. A value that overflows int64 makes
// from_chars report an error, so the text is rejected.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of a branch listing split into exactly `fields` NUL-separated
// pieces whose name and date are usable.
template <typename Visit>
void forEachRefLine(std::string_view bytes, std::size_t fields, Visit visit) {
  // Empty lines are dropped, but empty fields are kept, so the field count is exact. Lines with
  // the wrong count or an unusable date in field 2 are skipped silently.
  for (std::string_view line : split(bytes, '\n', false)) {
    const std::vector<std::string_view> pieces = split(line, '\0', true);
    if (pieces.size() != fields) continue;
    const std::optional<double> date = wholeDouble(pieces[2]);
    if (!date) continue;
    visit(pieces, *date);
  }
}

// git may print the common directory relative to the root, e.g. ".git" becomes "/r/.git".
// Normalising folds "." and "..", and trailing slashes are stripped except for a lone "/".
std::string standardisedPath(const std::string& root, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(root) / p;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

// In porcelain v1 any output line is a change, so callers treat non-empty output as dirty.
std::vector<std::string> statusArguments() { return {"status", "--porcelain=v1", "--untracked-files=normal"}; }

// Each "worktree " record starts a new entry. Attribute lines that come before any such record go
// to `pathless` and are discarded.
std::vector<WorktreeRecord> parseWorktreePorcelain(std::string_view bytes) {
  std::vector<WorktreeRecord> records;
  std::optional<WorktreeRecord> current;
  WorktreeRecord pathless;
  // Paths and branch names are kept as git prints them, UTF-8 or not: the
  // panel shows them in a displayable form, git gets them back unchanged.
  for (std::string_view piece : split(bytes, '\0', false)) {
    WorktreeRecord& record = current ? *current : pathless;
    if (piece.starts_with("worktree ")) {
      // The previous record is complete once the next "worktree " line appears.
      if (current) records.push_back(std::move(*current));
      current = WorktreeRecord{};
      current->path = std::string(piece.substr(9));
    } else if (piece.starts_with("HEAD ")) {
      record.head = std::string(piece.substr(5));
    } else if (piece.starts_with("branch refs/heads/")) {
      // Only refs/heads branches are kept, without the 18-character prefix. Any other form leaves
      // `branch` empty, as for a detached head.
      record.branch = std::string(piece.substr(18));
    } else if (piece.starts_with("locked")) {
      record.locked = true;
    } else if (piece.starts_with("prunable")) {
      record.prunable = true;
    }
  }
  if (current) records.push_back(std::move(*current));
  return records;
}

// Fields: name, object, date, and "ahead behind" separated by a space. Both counts must be whole
// integers, and a repeated name overwrites the earlier entry.
std::map<std::string, RefState> parseRefStates(std::string_view bytes) {
  std::map<std::string, RefState> states;
  forEachRefLine(bytes, 4, [&](const std::vector<std::string_view>& pieces, double date) {
    const std::vector<std::string_view> counts = split(pieces[3], ' ', false);
    if (counts.size() != 2) return;
    const auto ahead = wholeInteger(counts[0]);
    const auto behind = wholeInteger(counts[1]);
    if (!ahead || !behind) return;
    states[std::string(pieces[0])] = RefState{date, *ahead, *behind};
  });
  return states;
}

// Counts stay zero here. The object name is kept so the fallback can pass it to rev-list.
std::map<std::string, std::pair<RefState, std::string>> parseRefDates(std::string_view bytes) {
  std::map<std::string, std::pair<RefState, std::string>> dates;
  forEachRefLine(bytes, 3, [&](const std::vector<std::string_view>& pieces, double date) {
    dates[std::string(pieces[0])] = {RefState{date, 0, 0}, std::string(pieces[1])};
  });
  return dates;
}

std::expected<bool, BranchyardError> WorktreeRepository::statusShowsChanges(const std::string& worktreePath,
                                                                           double timeLimitSeconds) const {
  auto ran = runUpToOutputCap(runner_.executable(), CommandRunner::gitArguments(worktreePath, statusArguments()),
                              std::nullopt, kGitOutputLimit, timeLimitSeconds);
  if (!ran) return std::unexpected(ran.error());
  // A listing that fills the cap lists changes however it would have ended.
  if (ran->outputCapped) return true;
  if (auto ok = requireSuccess(ran->result); !ok) return std::unexpected(ok.error());
  // A non-zero exit becomes the error above. Otherwise empty output means clean.
  return !ran->result.stdoutBytes.empty();
}

std::expected<bool, BranchyardError> WorktreeRepository::isDirty(const std::string& worktreePath) const {
  return statusShowsChanges(worktreePath, kGitTimeLimit);
}

std::map<std::string, RefState> WorktreeRepository::fallbackRefStates(
    const std::string& root, const std::string& targetTip, const std::vector<WorktreeRecord>& worktrees) const {
  // A git without the ahead-behind field: names and dates from a plain
  // listing, and the distance counted only for branches a worktree shows.
  auto listed = runner_.git(root,
                            {"for-each-ref", "--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)",
                             "refs/heads"},
                            kGitTimeLimit);
  // If the plain listing fails too, the empty map leaves the snapshot with no branches and no
  // dates.
  if (!listed || listed->status != 0) return {};
  const auto dates = parseRefDates(listed->stdoutBytes);
  std::map<std::string, RefState> states;
  for (const auto& [name, entry] : dates) states[name] = entry.first;
  std::size_t counted = 0;
  for (const WorktreeRecord& record : worktrees) {
    // At most kFallbackCountLimit branches are counted, in worktree order. A slot is used even
    // when its rev-list run fails.
    if (counted == kFallbackCountLimit) break;
    if (!record.branch) continue;
    const auto found = dates.find(*record.branch);
    if (found == dates.end()) continue;
    ++counted;
    // With the target on the left of "...", rev-list prints "behind<TAB>ahead". A failed or
    // malformed run leaves that branch's counts at zero.
    auto ran = runner_.git(root, {"rev-list", "--left-right", "--count", targetTip + "..." + found->second.second},
                           kGitTimeLimit);
    if (!ran || ran->status != 0) continue;
    const auto line = firstLineIfSucceeded(*ran);
    if (!line) continue;
    const std::vector<std::string_view> counts = split(*line, '\t', false);
    if (counts.size() != 2) continue;
    const auto behind = wholeInteger(counts[0]);
    const auto ahead = wholeInteger(counts[1]);
    if (!behind || !ahead) continue;
    states[*record.branch].ahead = *ahead;
    states[*record.branch].behind = *behind;
  }
  return states;
}

std::expected<RepositorySnapshot, BranchyardError> WorktreeRepository::snapshot(const std::string& directory,
                                                                                Seconds now, std::int64_t budget) {
  RepositorySnapshot snap;
  auto top = runner_.git(directory, {"rev-parse", "--show-toplevel"}, kGitTimeLimit);
  if (!top) return std::unexpected(top.error());
  auto root = firstLine(*top);
  if (!root) return std::unexpected(root.error());
  snap.root = *root;

  auto common = runner_.git(snap.root, {"rev-parse", "--git-common-dir"}, kGitTimeLimit);
  if (!common) return std::unexpected(common.error());
  auto commonLine = firstLine(*common);
  if (!commonLine) return std::unexpected(commonLine.error());
  snap.commonDirectory = standardisedPath(snap.root, *commonLine);

  auto listing = runner_.git(snap.root, {"worktree", "list", "--porcelain", "-z"}, kGitTimeLimit);
  if (!listing) return std::unexpected(listing.error());
  snap.worktrees = parseWorktreePorcelain(listing->stdoutBytes);
  // An empty listing is reported as "not a repository".
  if (snap.worktrees.empty()) return std::unexpected(BranchyardError::notRepository());

  auto configured = runner_.git(snap.root, {"config", "--local", "--get", kTargetBranchKey}, kGitTimeLimit);
  if (!configured) return std::unexpected(configured.error());
  const std::optional<std::string> firstBranch = snap.worktrees.front().branch;
  // When firstLineIfSucceeded yields nothing for the configured key, the first worktree's branch
  // is used, then "main".
  std::string candidate = firstLineIfSucceeded(*configured).value_or(firstBranch.value_or("main"));
  const auto resolve = [&](const std::string& branch) -> std::expected<std::optional<std::string>, BranchyardError> {
    // Yields the tip for a branch that resolves and an empty optional for one that does not. Only
    // a runner failure is an error.
    auto ran = runner_.git(snap.root, {"rev-parse", "--verify", "refs/heads/" + branch}, kGitTimeLimit);
    if (!ran) return std::unexpected(ran.error());
    return firstLineIfSucceeded(*ran);
  };
  auto tip = resolve(candidate);
  if (!tip) return std::unexpected(tip.error());
  if (!*tip && firstBranch) {
    candidate = *firstBranch;
    tip = resolve(candidate);
    if (!tip) return std::unexpected(tip.error());
  }
  // Neither candidate resolved.
  if (!*tip) return std::unexpected(BranchyardError::invalidBranch());
  snap.targetBranch = candidate;
  const std::string targetTip = **tip;

  // The ahead-behind field counts against the target tip. A non-zero exit selects the fallback
  // below, and a runner failure aborts the snapshot.
  auto refs = runner_.git(snap.root,
                          {"for-each-ref",
                           "--format=%(refname:short)%00%(objectname)%00%(committerdate:unix)%00%(ahead-behind:" +
                               targetTip + ")",
                           "refs/heads"},
                          kGitTimeLimit);
  if (!refs) return std::unexpected(refs.error());
  std::map<std::string, RefState> states =
      refs->status == 0 ? parseRefStates(refs->stdoutBytes) : fallbackRefStates(snap.root, targetTip, snap.worktrees);
  // Branches whose line failed to parse are left out of `branches`, the set the target chooser
  // draws from.
  for (const auto& entry : states) snap.branches.insert(entry.first);

  // Lists the branches whose tips are reachable from the target tip.
  auto merged = runner_.git(snap.root, {"for-each-ref", "--merged=" + targetTip, "--format=%(refname:short)", "refs/heads"},
                            kGitTimeLimit);
  if (!merged) return std::unexpected(merged.error());
  std::set<std::string> mergedSet;
  for (std::string_view line : split(merged->stdoutBytes, '\n', false)) mergedSet.emplace(line);

  for (WorktreeRecord& record : snap.worktrees) {
    // A worktree without a branch, or with one missing from `states`, keeps the record's default
    // dates, counts and merge flag.
    if (!record.branch) continue;
    const auto state = states.find(*record.branch);
    if (state == states.end()) continue;
    record.commitDate = record.updatedAt = state->second.date;
    record.ahead = state->second.ahead;
    record.behind = state->second.behind;
    // The target branch counts as merged even if the merged listing omitted it.
    record.merged = *record.branch == snap.targetBranch || mergedSet.contains(*record.branch);
  }

  // The window is refreshed before the cache is read, so this call's checks show up at once.
  // Worktrees that have never been checked stay std::nullopt, which the panel shows as "checking".
  refreshDirtyWindow(snap.worktrees, now, budget);
  for (WorktreeRecord& record : snap.worktrees) {
    const auto cached = dirtyCache_.find(record.path);
    record.dirty = cached == dirtyCache_.end() ? std::nullopt : std::optional<bool>(cached->second.dirty);
  }
  return snap;
}

void WorktreeRepository::refreshDirtyWindow(const std::vector<WorktreeRecord>& worktrees, Seconds now,
                                            std::int64_t budget) {
  // Prunable worktrees are never candidates, so they are never checked here.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < worktrees.size(); ++i) {
    if (!worktrees[i].prunable) candidates.push_back(i);
  }
  if (candidates.empty()) return;
  // Most recently updated first. The sort is stable, so ties keep listing order, and cursor
  // positions refer to this call's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return worktrees[a].updatedAt > worktrees[b].updatedAt; });
  const auto n = static_cast<std::int64_t>(candidates.size());
  const std::int64_t slots = std::min(std::max<std::int64_t>(budget, 0), n);
  // Example: with 5 candidates, cursor 3 and budget 3, positions 3, 4 and 0 are visited.
  for (std::int64_t k = 0; k < slots; ++k) {
    const WorktreeRecord& record = worktrees[candidates[static_cast<std::size_t>((dirtyCursor_ + k) % n)]];
    const auto cached = dirtyCache_.find(record.path);
    // An entry checked less than kDirtyFreshness seconds ago is kept, and its slot is still used
    // up.
    if (cached != dirtyCache_.end() && now - cached->second.checkedAt < kDirtyFreshness) continue;
    const auto dirty = statusShowsChanges(record.path, kStatusWindowTimeLimit);
    // A failed check leaves any earlier entry in place.
    if (!dirty) continue;
    dirtyCache_[record.path] = DirtyCacheEntry{*dirty, now};
  }
  // The cursor moves by `budget` whether or not checks ran, e.g. cursor 3 with budget 3 over 5
  // candidates becomes 1.
  dirtyCursor_ = ((dirtyCursor_ + budget) % n + n) % n;
}

}  // namespace orvex::branchyard
