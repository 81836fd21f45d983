/*
 * Builds the worktree panel's list node from a repository snapshot. visibleWorktrees drops the
 * records that miss the lowercased search or either filter. worktreeList then stable-sorts the
 * survivors with worktreePrecedes, keeps at most kMaximumRows of them and turns each into a row
 * object with its state badge, relative update time and context actions. Every row id and action
 * id carries worktreeID of the path, so the selection and the actions find the worktree again by
 * id. visibleWorktreeTitles reads such a content tree back, from its first child of type "list".
 */
#include "plugins/worktrees/worktree_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/worktrees/choices.h"

namespace orvex::branchyard {

namespace {

using json::Value;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rank for the State sorts: prunable 0, locked 1, known dirty 2, unmerged 3, everything else 4.
// Earlier checks win, so a prunable dirty worktree ranks 0. A dirtiness not yet known fails `==
// true` and falls through to the merge check.
int stateOrder(const WorktreeRecord& w) {
  if (w.prunable) return 0;
  if (w.locked) return 1;
  if (w.dirty == true) return 2;
  if (!w.merged) return 3;
  return 4;
}

struct Badge {
  const char* metadata;
  const char* tone;
  const char* symbol;
};

// `dirty` empty means the status check has not finished, which gives the "· checking" badges.
// Prunable and locked are chosen before dirtiness or merge state is looked at.
Badge stateBadge(const WorktreeRecord& w) {
  if (w.prunable) return {"Prunable", "error", "trash.slash"};
  if (w.locked) return {"Locked", "warning", "lock"};
  if (!w.dirty) return w.merged ? Badge{"Merged · checking", "secondary", "ellipsis.circle"}
                                : Badge{"Unmerged · checking", "accent", "ellipsis.circle"};
  if (!*w.dirty) return w.merged ? Badge{"Merged", "success", "checkmark.circle.fill"}
                                 : Badge{"Unmerged", "accent", "arrow.triangle.branch"};
  return w.merged ? Badge{"Dirty · merged", "warning", "circle.fill"} : Badge{"Dirty · unmerged", "warning", "circle.fill"};
}

// The title is cut to kTitleScalars scalars. The id is a verb prefix joined to the worktree id,
// which is how a chosen action names its worktree.
Value action(const std::string& id, std::string_view title, const char* role, const char* symbol) {
  return Value::object({{"id", Value::string(id)},
                        {"title", Value::string(plugins::displaySafePrefix(title, kTitleScalars))},
                        {"role", Value::string(role)},
                        {"systemImageName", Value::string(symbol)}});
}

// "direction" is set only when the current sort is one of this column's two sorts, so at most one
// header carries it. For example, Oldest marks "sort-updated" as descending.
Value sortHeaderAction(const char* column, const char* id, WorktreeSort sort, WorktreeSort ascending,
                       WorktreeSort descending) {
  Value out = Value::object({{"column", Value::string(column)}, {"id", Value::string(id)}});
  if (sort == ascending) out.set("direction", Value::string("ascending"));
  if (sort == descending) out.set("direction", Value::string("descending"));
  return out;
}

Value row(const WorktreeRecord& w, const RepositorySnapshot& snapshot, const std::string& focusedPath,
          const WorktreeViewState& state, Seconds now) {
  const std::string id = worktreeID(w.path);
  const bool focused = w.path == focusedPath;
  const Badge badge = stateBadge(w);
  Value actions = Value::array();
  // A detached worktree has no branch, so it is never on the target and never offered a merge.
  const bool onTarget = w.branch && *w.branch == snapshot.targetBranch;
  if (!w.prunable && w.branch && !onTarget) {
    actions.push(action("merge-" + id, "Merge into " + snapshot.targetBranch, "normal", "arrow.merge"));
  }
  actions.push(action("refresh-" + id, "Refresh status", "normal", "arrow.clockwise"));
  actions.push(action("reveal-" + id, "Reveal in Finder", "normal", "folder"));
  actions.push(action("copy-" + id, "Copy path", "normal", "doc.on.doc"));
  // A prunable worktree gets Prune instead of Remove. Remove is withheld from the focused worktree
  // and from the one holding the target branch.
  if (w.prunable) {
    actions.push(action("prune-" + id, "Prune stale registration", "destructive", "trash"));
  } else if (!focused && !onTarget) {
    actions.push(action("remove-" + id, "Remove worktree", "destructive", "trash"));
  }
  // The value column shows "0" for nothing ahead and "+3" for three commits ahead. isSelected
  // tests the selection set by the same id the row carries.
  return Value::object({
      {"id", Value::string(id)},
      // Shown as text; the row's actions find the real path by its id.
      {"title", Value::string(replaceInvalidUtf8(worktreeLabel(w)) + (focused ? "  \u00b7  focused" : ""))},
      {"detail", Value::string(replaceInvalidUtf8(w.path))},
      {"metadata", Value::string(badge.metadata)},
      {"updated", Value::string(relativeUpdatedText(w.updatedAt, now))},
      {"value", Value::string(w.ahead == 0 ? "0" : "+" + std::to_string(w.ahead))},
      {"tone", Value::string(badge.tone)},
      {"systemImageName", Value::string(badge.symbol)},
      {"actionID", Value::string("open-" + id)},
      {"isSelected", Value::boolean(state.selectedWorktreeIDs.contains(id))},
      {"contextActions", std::move(actions)},
  });
}

}  // namespace

std::string worktreeLabel(const WorktreeRecord& record) {
  if (record.branch) return *record.branch;
  // For example, head "1a2b3c4d5e" gives "detached-1a2b3c4d". A head shorter than 8 is used whole.
  return "detached-" + record.head.substr(0, std::min<std::size_t>(8, record.head.size()));
}

std::vector<WorktreeRecord> visibleWorktrees(const std::vector<WorktreeRecord>& records, const WorktreeViewState& state) {
  // An empty prepared query filters nothing. Otherwise a worktree stays if the query is a
  // substring of its lowercased label or of its lowercased path.
  const std::string query = preparedQuery(state.search);
  std::vector<WorktreeRecord> out;
  for (const WorktreeRecord& w : records) {
    if (!query.empty() && plugins::lowercased(worktreeLabel(w)).find(query) == std::string::npos &&
        plugins::lowercased(w.path).find(query) == std::string::npos) {
      continue;
    }
    if (state.mergeFilter == WorktreeMergeFilter::Merged && !w.merged) continue;
    if (state.mergeFilter == WorktreeMergeFilter::Unmerged && w.merged) continue;
    // Clean keeps only dirtiness known to be false and Dirty only dirtiness known to be true. A
    // worktree still being checked therefore passes only the All filter.
    if (state.cleanlinessFilter == WorktreeCleanlinessFilter::Clean && w.dirty != false) continue;
    if (state.cleanlinessFilter == WorktreeCleanlinessFilter::Dirty && w.dirty != true) continue;
    out.push_back(w);
  }
  return out;
}

// Strict comparator for the stable sort: records with equal keys return false both ways, so they
// keep their snapshot order. Each enumerator has its own case, so the trailing false is reached
// only for a value outside the enum.
bool worktreePrecedes(const WorktreeRecord& a, const WorktreeRecord& b, WorktreeSort sort) {
  switch (sort) {
    case WorktreeSort::Recent: return a.updatedAt > b.updatedAt;
    case WorktreeSort::Oldest: return a.updatedAt < b.updatedAt;
    case WorktreeSort::Name: return plugins::naturalOrder(worktreeLabel(a), worktreeLabel(b)) < 0;
    case WorktreeSort::NameDescending: return plugins::naturalOrder(worktreeLabel(a), worktreeLabel(b)) > 0;
    case WorktreeSort::State: return stateOrder(a) < stateOrder(b);
    case WorktreeSort::StateDescending: return stateOrder(a) > stateOrder(b);
    case WorktreeSort::Ahead: return a.ahead < b.ahead;
    case WorktreeSort::AheadDescending: return a.ahead > b.ahead;
  }
  return false;
}

// Thresholds in seconds: 90 gives "1m", 7200 gives "2h" and 172800 gives "2d". From a week on, it
// shows the month and day in local time, such as "Mar 5". A date in the future makes elapsed
// negative, which reads as "now".
std::string relativeUpdatedText(Seconds date, Seconds now) {
  if (date <= kDistantPast) return "Unknown";
  const double elapsed = now - date;
  if (elapsed < 60) return "now";
  if (elapsed < 3600) return std::to_string(static_cast<long long>(elapsed / 60)) + "m";
  if (elapsed < 86400) return std::to_string(static_cast<long long>(elapsed / 3600)) + "h";
  if (elapsed < 604800) return std::to_string(static_cast<long long>(elapsed / 86400)) + "d";
  // Fractional seconds are dropped before the local-time conversion. A failed conversion falls
  // back to "Unknown".
  const std::time_t t = static_cast<std::time_t>(std::floor(date));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "Unknown";
  return std::string(kMonths[static_cast<std::size_t>(local.tm_mon)]) + " " + std::to_string(local.tm_mday);
}

json::Value worktreeList(const RepositorySnapshot& snapshot, const std::string& focusedPath,
                         const WorktreeViewState& state, Seconds now) {
  std::vector<WorktreeRecord> rows = visibleWorktrees(snapshot.worktrees, state);
  // stable_sort keeps snapshot order among ties, so rows with equal keys do not swap between
  // requests.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const WorktreeRecord& a, const WorktreeRecord& b) { return worktreePrecedes(a, b, state.sort); });
  Value items = Value::array();
  // The cap is applied after sorting, so the rows kept are the first 200 in the chosen order, not
  // in snapshot order.
  for (std::size_t i = 0; i < rows.size() && i < kMaximumRows; ++i) {
    items.push(row(rows[i], snapshot, focusedPath, state, now));
  }
  Value headers = Value::array({
      sortHeaderAction("leading", "sort-name", state.sort, WorktreeSort::Name, WorktreeSort::NameDescending),
      sortHeaderAction("metadata", "sort-state", state.sort, WorktreeSort::State, WorktreeSort::StateDescending),
      sortHeaderAction("updated", "sort-updated", state.sort, WorktreeSort::Recent, WorktreeSort::Oldest),
      sortHeaderAction("value", "sort-ahead", state.sort, WorktreeSort::Ahead, WorktreeSort::AheadDescending),
  });
  return Value::object({{"type", Value::string("list")},
                        {"selectionID", Value::string("worktree-selection")},
                        {"items", std::move(items)},
                        {"leadingLabel", Value::string("Branch / path")},
                        {"metadataLabel", Value::string("State")},
                        {"updatedLabel", Value::string("Updated")},
                        {"valueLabel", Value::string("Ahead")},
                        {"showsColumnHeader", Value::boolean(true)},
                        {"headerActions", std::move(headers)}});
}

std::expected<std::set<std::string>, BranchyardError> visibleWorktreeTitles(const json::Value& root) {
  // The whole read fails if "children" is missing or not an array, if any child is not an object,
  // or if no child is a list. Only the first child of type "list" is read. Items without a string
  // title are skipped, and equal titles collapse into one entry of the set.
  const auto fail = std::unexpected(BranchyardError::selfTest("visible worktree list"));
  const Value* children = root.find("children");
  if (children == nullptr || children->kind() != Value::Kind::Array) return fail;
  for (const Value& child : children->asArray()) {
    if (child.kind() != Value::Kind::Object) return fail;
  }
  for (const Value& child : children->asArray()) {
    const Value* type = child.find("type");
    if (type == nullptr || type->kind() != Value::Kind::String || type->asString() != "list") continue;
    const Value* items = child.find("items");
    if (items == nullptr || items->kind() != Value::Kind::Array) return fail;
    std::set<std::string> titles;
    for (const Value& item : items->asArray()) {
      if (item.kind() != Value::Kind::Object) return fail;
      const Value* title = item.find("title");
      if (title != nullptr && title->kind() == Value::Kind::String) titles.insert(title->asString());
    }
    return titles;
  }
  return fail;
}

}  // namespace orvex::branchyard
