/*
 * Runs the plug-in self-test with no git or files. It builds snapshots in memory and renders them
 * through worktreePanelContent. It then checks the JSON text and the visible titles for the
 * expected controls, filter combinations and a bounded target chooser. Checks run in a fixed
 * order. A render error or the first false check returns a PluginFailure at once, so the success
 * markers reach outputFd only when everything held.
 */
#include "plugins/worktrees/self_test.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/fnv1a.h"
#include "plugins/worktrees/choices.h"
#include "plugins/worktrees/panel.h"
#include "plugins/worktrees/worktree_table.h"

namespace orvex::branchyard {

namespace {

using plugins::PluginFailure;

// A fixed tip date for every fixture record, so only updatedAt differs between them.
constexpr Seconds kFixtureTime = 1'700'000'000;

PluginFailure failed(const std::string& check) {
  return PluginFailure::withMessage(*BranchyardError::selfTest(check).userFacingDescription());
}

// Builds a complete record: head is forty 'a' characters and commitDate is fixed. locked and
// prunable stay false.
WorktreeRecord record(const std::string& path, const std::string& branch, Seconds updatedAt, std::int64_t ahead,
                      std::int64_t behind, bool merged, std::optional<bool> dirty) {
  WorktreeRecord r;
  r.path = path;
  r.head = std::string(40, 'a');
  r.branch = branch;
  r.commitDate = kFixtureTime;
  r.updatedAt = updatedAt;
  r.ahead = ahead;
  r.behind = behind;
  r.merged = merged;
  r.dirty = dirty;
  return r;
}

// Every fixture snapshot uses "main" as its target and a fixed common directory.
RepositorySnapshot snapshotOf(const std::string& root, std::vector<WorktreeRecord> worktrees, std::set<std::string> branches) {
  return RepositorySnapshot{root, "/tmp/repo/.git", "main", std::move(worktrees), std::move(branches)};
}

// Renders the panel with the snapshot's root as the current worktree and nullopt for the fourth
// argument, then serializes it to JSON text for substring checks. A serialization error becomes a
// PluginFailure.
std::expected<std::string, PluginFailure> contentText(const RepositorySnapshot& snapshot, const WorktreeViewState& state,
                                                      Seconds now) {
  auto text = plugins::pluginCanonicalJSON(worktreePanelContent(snapshot, snapshot.root, state, std::nullopt, now));
  if (!text) return std::unexpected(PluginFailure::fromRuntime(text.error()));
  return *text;
}

// Renders the same way and collects the worktree titles that remain visible after the view state's
// filters.
std::expected<std::set<std::string>, PluginFailure> titles(const RepositorySnapshot& snapshot,
                                                           const WorktreeViewState& state, Seconds now) {
  auto found = visibleWorktreeTitles(worktreePanelContent(snapshot, snapshot.root, state, std::nullopt, now));
  if (!found) return std::unexpected(PluginFailure::withMessage(*found.error().userFacingDescription()));
  return *found;
}

}  // namespace

std::expected<void, PluginFailure> runWorktreeSelfTest(int outputFd) {
  // Wall-clock seconds, used both as the feature record's updatedAt and as the render time.
  const Seconds now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 3 ahead, 1 behind, unmerged and dirty. The "+3" text check below relies on this ahead count.
  const WorktreeRecord feature = record("/tmp/repo.feature", "feature", now, 3, 1, false, true);
  // Each record's branch names its own case, so the visible titles show which records passed a
  // filter.
  const auto filterRecord = [](const std::string& branch, std::int64_t ahead, bool merged, std::optional<bool> dirty) {
    return record("/tmp/repo." + branch, branch, kFixtureTime, ahead, 0, merged, dirty);
  };
  const RepositorySnapshot panel = snapshotOf("/tmp/repo.feature", {feature}, {"main", "feature"});
  // Five records cover every merged/dirty pairing, plus one whose dirty state is still unknown.
  // Unmerged+Dirty must keep only unmerged-dirty and Merged+Clean only merged-clean, so the
  // unknown record must fall out of both.
  const RepositorySnapshot filters =
      snapshotOf("/tmp/repo",
                 {filterRecord("merged-clean", 0, true, false), filterRecord("merged-dirty", 0, true, true),
                  filterRecord("unmerged-clean", 1, false, false), filterRecord("unmerged-dirty", 1, false, true),
                  filterRecord("unmerged-checking", 1, false, std::nullopt)},
                 {"main"});
  // main plus 1000 zero-padded names (feature/0000 to feature/0999), many more branches than the
  // chooser may show.
  std::set<std::string> many = {"main"};
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "feature/%04d", i);
    many.insert(name);
  }
  const RepositorySnapshot large = snapshotOf("/tmp/repo.feature", {feature}, many);
  const WorktreeViewState defaults;
  WorktreeViewState unmergedDirty;
  unmergedDirty.mergeFilter = WorktreeMergeFilter::Unmerged;
  unmergedDirty.cleanlinessFilter = WorktreeCleanlinessFilter::Dirty;
  WorktreeViewState mergedClean;
  mergedClean.mergeFilter = WorktreeMergeFilter::Merged;
  mergedClean.cleanlinessFilter = WorktreeCleanlinessFilter::Clean;
  WorktreeViewState expanded;
  expanded.targetPickerExpanded = true;

  // Turns a false condition into a failure carrying the check's name.
  const auto check = [](bool holds, const char* name) -> std::expected<void, PluginFailure> {
    if (!holds) return std::unexpected(failed(name));
    return {};
  };
  using plugins::kFnv1a64OffsetBasis;
  // Row identity rests on the 64-bit FNV-1a hash: the same path must hash the same twice, and
  // different paths differently.
  if (auto c = check(plugins::fnv1a64(kFnv1a64OffsetBasis, "/tmp/a") == plugins::fnv1a64(kFnv1a64OffsetBasis, "/tmp/a"),
                     "stable row identity");
      !c) {
    return c;
  }
  if (auto c = check(plugins::fnv1a64(kFnv1a64OffsetBasis, "/tmp/a") != plugins::fnv1a64(kFnv1a64OffsetBasis, "/tmp/b"),
                     "distinct row identity");
      !c) {
    return c;
  }
  const auto text = contentText(panel, defaults, now);
  if (!text) return std::unexpected(text.error());
  const auto contains = [&](const char* needle) { return text->find(needle) != std::string::npos; };
  // Checks on the default view: these controls must appear, while the expanded chooser and the old
  // combined header filter must not.
  const std::vector<std::pair<bool, const char*>> textChecks = {
      {contains("\"contextActions\""), "context actions"},
      {contains("\"value\":\"+3\""), "ahead indicator"},
      {contains("\"type\":\"textField\""), "inline creation"},
      {contains("\"id\":\"toggle-target\""), "target disclosure"},
      {!contains("\"id\":\"target-choice\""), "target chooser collapsed by default"},
      {contains("\"id\":\"merge-filter\""), "merge filter"},
      {contains("\"id\":\"cleanliness-filter\""), "cleanliness filter"},
      {!contains("\"headerFilter\""), "legacy combined filter removed"},
  };
  for (const auto& [holds, name] : textChecks) {
    if (auto c = check(holds, name); !c) return c;
  }
  const auto dirtyTitles = titles(filters, unmergedDirty, now);
  if (!dirtyTitles) return std::unexpected(dirtyTitles.error());
  if (auto c = check(*dirtyTitles == std::set<std::string>{"unmerged-dirty"}, "combined unmerged and dirty filters"); !c) {
    return c;
  }
  const auto cleanTitles = titles(filters, mergedClean, now);
  if (!cleanTitles) return std::unexpected(cleanTitles.error());
  if (auto c = check(*cleanTitles == std::set<std::string>{"merged-clean"}, "combined merged and clean filters"); !c) {
    return c;
  }
  // With the picker expanded over 1001 branches, the choices must be cut to kMaximumTargetChoices,
  // keep the current target main first, and have distinct ids.
  const std::vector<TargetBranchChoice> choices = targetBranchChoices(large, expanded);
  std::set<std::string> ids;
  for (const TargetBranchChoice& c : choices) ids.insert(c.id);
  const auto expandedText = contentText(large, expanded, now);
  if (!expandedText) return std::unexpected(expandedText.error());
  const std::vector<std::pair<bool, const char*>> chooserChecks = {
      {choices.size() == kMaximumTargetChoices, "bounded target choices"},
      {!choices.empty() && choices.front().branch == "main", "current target retained"},
      {ids.size() == kMaximumTargetChoices, "target choice identifiers"},
      {expandedText->find("\"id\":\"target-choice\"") != std::string::npos, "expanded target chooser"},
  };
  for (const auto& [holds, name] : chooserChecks) {
    if (auto c = check(holds, name); !c) return c;
  }
  // A failed write returns a failure with no message.
  if (!writeAllBytes(outputFd, "BRANCHYARD_SELF_TEST_OK\nBRANCHYARD_LARGE_BRANCH_TEST_OK\n")) {
    return std::unexpected(PluginFailure{});
  }
  return {};
}

}  // namespace orvex::branchyard
