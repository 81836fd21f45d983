/*
 * Builds the worktree panel as a JSON tree of typed nodes, such as stacks, sections, buttons,
 * fields and choices, from a repository snapshot and the view state. Small local builders make
 * each node kind. worktreePanelContent stacks them vertically in a fixed order: at most one status
 * banner, the metric grid, search and filter controls, the merge-target toggle and its optional
 * chooser, the selection bar, the pending confirmation, the worktree list, the create field and a
 * caption. Text from git or the user passes through replaceInvalidUtf8 or the display-safe helpers
 * before it is shown.
 */
#include "plugins/worktrees/panel.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/worktrees/choices.h"
#include "plugins/worktrees/worktree_table.h"

namespace orvex::branchyard {

namespace {

using json::Value;

Value str(std::string text) { return Value::string(std::move(text)); }

// Title and message are cut to kTitleScalars and kMessageScalars scalars in display-safe form, so
// callers may pass raw text.
Value stateNode(const char* kind, std::string_view title, std::string_view message, const char* symbol) {
  return Value::object({{"type", str("state")},
                        {"kind", str(kind)},
                        {"title", str(plugins::displaySafePrefix(title, kTitleScalars))},
                        {"message", str(plugins::displaySafePrefix(message, kMessageScalars))},
                        {"systemImageName", str(symbol)}});
}

// A null symbol leaves the systemImageName key out; an empty string would not.
Value button(const char* id, std::string title, const char* role, const char* symbol) {
  Value out = Value::object({{"type", str("button")}, {"id", str(id)}, {"title", str(std::move(title))}, {"role", str(role)}});
  if (symbol != nullptr) out.set("systemImageName", str(symbol));
  return out;
}

Value horizontal(json::Array children) {
  return Value::object({{"type", str("stack")}, {"direction", str("horizontal")}, {"children", Value::array(std::move(children))}});
}

Value section(std::string title, std::string subtitle, const char* symbol, json::Array children) {
  return Value::object({{"type", str("section")},
                        {"title", str(std::move(title))},
                        {"subtitle", str(std::move(subtitle))},
                        {"systemImageName", str(symbol)},
                        {"children", Value::array(std::move(children))}});
}

Value metric(const char* label, std::string value, std::string detail, const char* tone, const char* symbol) {
  return Value::object({{"label", str(label)},
                        {"value", str(std::move(value))},
                        {"detail", str(std::move(detail))},
                        {"tone", str(tone)},
                        {"systemImageName", str(symbol)}});
}

// Always exactly three options; value is passed through without being checked against them.
Value segmented(const char* id, const char* label, const std::array<std::pair<const char*, const char*>, 3>& options,
                std::string_view value) {
  Value opts = Value::array();
  for (const auto& [v, l] : options) opts.push(Value::object({{"value", str(v)}, {"label", str(l)}}));
  return Value::object({{"type", str("segmentedChoice")},
                        {"id", str(id)},
                        {"label", str(label)},
                        {"options", std::move(opts)},
                        {"value", str(std::string(value))}});
}

// Unmerged counts every worktree whose merged flag is false. Dirty counts only worktrees known to
// be dirty, so unknown states add nothing. Ahead is summed, so worktrees ahead by 2, 0 and 5 show
// "+7". Unmerged and Dirty turn to warning tone when above zero.
Value metrics(const RepositorySnapshot& snapshot) {
  std::int64_t unmerged = 0;
  std::int64_t dirty = 0;
  std::int64_t ahead = 0;
  for (const WorktreeRecord& w : snapshot.worktrees) {
    unmerged += w.merged ? 0 : 1;
    dirty += w.dirty == true ? 1 : 0;
    ahead += w.ahead;
  }
  return Value::object(
      {{"type", str("metricGrid")},
       {"metrics",
        Value::array({
            metric("Worktrees", std::to_string(snapshot.worktrees.size()), "Registered", "accent", "arrow.triangle.branch"),
            metric("Unmerged", std::to_string(unmerged), "Into " + snapshot.targetBranch, unmerged > 0 ? "warning" : "success",
                   "arrow.merge"),
            metric("Dirty", std::to_string(dirty), "Known local changes", dirty > 0 ? "warning" : "success",
                   "pencil.and.outline"),
            metric("Ahead", "+" + std::to_string(ahead), "Commits across branches", "neutral", "arrow.up.right"),
        })}});
}

Value chooserSection(const RepositorySnapshot& snapshot, const WorktreeViewState& state) {
  // The select's value is the first choice's id, so the chooser must return at least one choice.
  const TargetChooser chooser = targetChooser(snapshot, state);
  Value options = Value::array();
  for (const TargetBranchChoice& c : chooser.choices) {
    // Branch names are repaired to valid UTF-8 for the label, while the value stays the choice id.
    options.push(Value::object({{"value", str(c.id)},
                                {"label", str(replaceInvalidUtf8(c.branch))},
                                {"systemImageName", str(c.branch == snapshot.targetBranch ? "checkmark" : "arrow.triangle.branch")}}));
  }
  std::string subtitle;
  // The subtitle has three cases. With no matches it says so. When the menu is cut, 20 shown of 45
  // matches reads "Showing 20 of 45 matches". Otherwise it gives the count, with "branch" only for
  // exactly one.
  if (chooser.matches == 0) {
    subtitle = "No matching local branch. The current target remains available.";
  } else if (chooser.shown < chooser.matches) {
    subtitle = "Showing " + std::to_string(chooser.shown) + " of " + std::to_string(chooser.matches) +
               " matches. Refine the search to narrow the menu.";
  } else {
    subtitle = std::to_string(chooser.matches) + " matching local " + (chooser.matches == 1 ? "branch" : "branches") +
               ". Branches refresh automatically.";
  }
  return section("Change merge target", std::move(subtitle), "scope",
                 {Value::object({{"type", str("searchField")},
                                 {"id", str("target-search")},
                                 {"value", str(state.targetSearch)},
                                 {"placeholder", str("Filter local branches, then press Return")}}),
                  Value::object({{"type", str("select")},
                                 {"id", str("target-choice")},
                                 {"label", str("Branch")},
                                 {"options", std::move(options)},
                                 {"value", str(chooser.choices.front().id)}}),
                  button("refresh-targets", "Refresh branches", "normal", "arrow.clockwise")});
}

Value selectionBar(const RepositorySnapshot& snapshot, const WorktreeViewState& state) {
  // Counts only the selected worktrees that may be merged or removed; the header counts every
  // selected one. So 3 selected with 2 mergeable and 1 removable shows "Merge 2" and "Remove 1".
  const std::size_t m = mergeableSelection(snapshot, state.selectedWorktreeIDs).size();
  const std::size_t r = removableSelection(snapshot, state.selectedWorktreeIDs).size();
  json::Array buttons;
  // The merge and remove buttons appear only for a count above zero; Clear is always present.
  if (m > 0) buttons.push_back(button("bulk-merge", "Merge " + std::to_string(m), "normal", "arrow.merge"));
  if (r > 0) buttons.push_back(button("bulk-remove", "Remove " + std::to_string(r), "destructive", "trash"));
  buttons.push_back(button("clear-selection", "Clear", "normal", "xmark"));
  return section(std::to_string(state.selectedWorktreeIDs.size()) + " selected",
                 std::to_string(m) + " mergeable · " + std::to_string(r) +
                     " removable. Ineligible worktrees are left untouched.",
                 "checkmark.circle", {horizontal(std::move(buttons))});
}

// Names in a confirmation come from git and the user: a bidirectional
// override could make the text say something else than the command does,
// so they are shown display-safe while the operation keeps the real names.
std::string shown(std::string_view name) { return plugins::displaySafeText(name); }

// Each alternative gets its own title and subtitle. Counts come from the number of ids, and every
// name is shown display-safe. The section has warning tone with a destructive Confirm and a Cancel
// without a symbol.
Value confirmation(const PendingOperation& pending) {
  struct Texts {
    std::string title, subtitle;
  };
  const Texts texts = std::visit(
      [](const auto& op) -> Texts {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, MergeOne>) {
          return {"Merge " + shown(op.branch) + " into " + shown(op.target) + "?",
                  "Both worktrees must be clean. A conflict is left in the target worktree for normal resolution."};
        } else if constexpr (std::is_same_v<T, MergeMany>) {
          return {"Merge " + std::to_string(op.worktreeIDs.size()) + " worktrees into " + shown(op.target) + "?",
                  "Every source and the target must be clean. Merges run one at a time and stop at the first conflict."};
        } else if constexpr (std::is_same_v<T, RemoveOne>) {
          return {"Remove " + shown(op.branch) + "?",
                  "This unregisters and deletes the clean worktree at " + shown(op.path) + ". The branch is kept."};
        } else if constexpr (std::is_same_v<T, RemoveMany>) {
          return {"Remove " + std::to_string(op.worktreeIDs.size()) + " worktrees?",
                  "This unregisters and deletes each clean worktree. Their branches are kept."};
        } else {
          return {"Prune stale worktree?", "This removes the missing registration for " + shown(op.path) + "."};
        }
      },
      pending);
  Value out = section(texts.title, texts.subtitle, "exclamationmark.triangle",
                      {horizontal({button("confirm", "Confirm", "destructive", "checkmark"),
                                   button("cancel", "Cancel", "normal", nullptr)})});
  out.set("tone", str("warning"));
  return out;
}

}  // namespace

json::Value worktreePanelContent(const RepositorySnapshot& snapshot, const std::string& focusedPath,
                                 const WorktreeViewState& state, const std::optional<std::string>& creatingBranch,
                                 Seconds now) {
  json::Array children;
  // Only one banner is shown: a running creation wins over an error message, and an error over a
  // success message.
  if (creatingBranch) {
    children.push_back(stateNode("loading", "Creating " + *creatingBranch, "Project setup continues in the background.",
                                 "plus.circle"));
  } else if (state.message && state.messageIsError) {
    children.push_back(stateNode("error", "Action needs attention", *state.message, "exclamationmark.triangle"));
  } else if (state.message) {
    children.push_back(stateNode("empty", "Worktrees updated", *state.message, "checkmark.circle"));
  }
  children.push_back(metrics(snapshot));
  children.push_back(Value::object({{"type", str("searchField")},
                                    {"id", str("search")},
                                    {"value", str(state.search)},
                                    {"placeholder", str("Filter branch or path")}}));
  children.push_back(segmented("merge-filter", "Merge", {{{"all", "All"}, {"merged", "Merged"}, {"unmerged", "Unmerged"}}},
                               rawValue(state.mergeFilter)));
  children.push_back(segmented("cleanliness-filter", "Changes", {{{"all", "All"}, {"clean", "Clean"}, {"dirty", "Dirty"}}},
                               rawValue(state.cleanlinessFilter)));
  // The branch in the toggle is repaired to valid UTF-8; the chevron shows whether the chooser
  // below is open.
  children.push_back(button("toggle-target", "Merge target · " + replaceInvalidUtf8(snapshot.targetBranch), "normal",
                            state.targetPickerExpanded ? "chevron.down" : "chevron.right"));
  if (state.targetPickerExpanded) children.push_back(chooserSection(snapshot, state));
  if (!state.selectedWorktreeIDs.empty()) children.push_back(selectionBar(snapshot, state));
  if (state.pending) children.push_back(confirmation(*state.pending));
  children.push_back(worktreeList(snapshot, focusedPath, state, now));
  // The value is always empty, so the field is blank on every render.
  children.push_back(Value::object({{"type", str("textField")},
                                    {"id", str("create")},
                                    {"value", str("")},
                                    {"placeholder", str("New worktree branch name")},
                                    {"submitTitle", str("Create")},
                                    {"systemImageName", str("plus")}}));
  children.push_back(Value::object({{"type", str("text")},
                                    {"style", str("caption")},
                                    {"tone", str("secondary")},
                                    {"text", str("Right-click a row for merge, remove, refresh, reveal, and copy actions. "
                                                 "Dirty checks are cached and refreshed in a bounded rotating window.")}}));
  return Value::object({{"type", str("stack")}, {"direction", str("vertical")}, {"children", Value::array(std::move(children))}});
}

json::Value unavailableContent(std::string_view message) {
  return stateNode("error", "Worktrees unavailable", message, "exclamationmark.triangle");
}

std::string panelMessage(const BranchyardError& error) {
  // Errors with no text for the user, such as platform errors, show kGenericOperationFailure. The
  // result is display-safe and cut to kMessageScalars.
  return plugins::displaySafePrefix(error.userFacingDescription().value_or(kGenericOperationFailure), kMessageScalars);
}

}  // namespace orvex::branchyard
