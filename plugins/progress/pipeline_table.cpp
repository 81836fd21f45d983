/*
 * Builds the pipelines table's JSON and the texts shown in its rows: display names from scope ids,
 * month-day dates in local time, relative ages, and status and plan summaries, along with the
 * search, current-workspace and group-membership tests. pipelineTable wraps already built row
 * objects into a list object and, when asked, adds sort actions and a status filter that reflect
 * the ViewState. pipelineRow builds one row by combining scopeDisplayName, pipelineStatusText,
 * pipelinePlanText and formattedDate for a single scope.
 */
#include "plugins/progress/pipeline_table.h"

#include <array>
#include <ctime>
#include <utility>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/nodes.h"
#include "plugins/progress/overview.h"

namespace orvex::progress {

namespace {

// Keys are compared with the lower-cased word, so "Api", "API" and "api" all come out as "API"; a
// word that is not listed goes through capitalizedWords instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAcronyms{{
    {"acp", "ACP"},
    {"api", "API"},
    {"cli", "CLI"},
    {"ios", "iOS"},
    {"macos", "macOS"},
    {"mcp", "MCP"},
    {"ui", "UI"},
    {"ux", "UX"},
}};

// Indexed by tm_mon, which runs from 0 to 11.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds per unit for relativeUpdatedText's integer divisions.
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3'600;
constexpr std::int64_t kDay = 86'400;

// Counts every leaf whatever its state, abandoned ones included.
std::int64_t leafTotal(const LeafTotals& l) { return l.verified + l.inFlight + l.ready + l.waiting + l.abandoned; }

// The column actions of the table header with the direction of the
// current sort.
struct ColumnSort {
  std::string_view column;
  std::string_view id;
  std::string_view ascending;
  std::string_view descending;
};
// Each column maps to two ViewState::sort values; with sort "recent", for example, the updated
// column is marked descending and the other three columns get no direction.
constexpr std::array<ColumnSort, 4> kColumnSorts{{
    {"leading", "sort-name", "name", "name-desc"},
    {"metadata", "sort-plan", "plan", "plan-desc"},
    {"updated", "sort-updated", "oldest", "recent"},
    {"value", "sort-gates", "progress", "progress-desc"},
}};

}  // namespace

// Runs of separators and separators at either end give no empty words, so "a--b." gives {"a",
// "b"}, and text made only of separators gives nothing.
std::vector<std::string> splitDisplayWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == '-' || c == '_' || c == '.') {
      if (!word.empty()) words.push_back(std::move(word));
      // clear() returns the moved-from string to a known empty state before it is reused.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// For example, "macos-api" gives "macOS API".
std::string scopeDisplayName(std::string_view scope) {
  if (scope == "legacy") return "Legacy gates";
  const std::vector<std::string> words = splitDisplayWords(scope);
  // An empty id, or one made only of separators, is shown as it stands.
  if (words.empty()) return std::string(scope);
  std::string name;
  for (const std::string& word : words) {
    if (!name.empty()) name += ' ';
    const std::string lower = plugins::lowercased(word);
    std::string shown;
    // The keys all differ, so at most one of them can equal the word.
    for (const auto& [key, acronym] : kAcronyms) {
      if (lower == key) shown = acronym;
    }
    name += shown.empty() ? plugins::capitalizedWords(word) : shown;
  }
  return name;
}

// floor rounds times before the epoch down to the whole second, so a partial second does not round
// up to the next one.
std::string formattedDate(Date date, DatePattern pattern) {
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
  std::tm local{};
  // When localtime_r cannot convert the time, the result is the empty string.
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  std::string text = std::string(kMonths[static_cast<std::size_t>(local.tm_mon)]) + " " + std::to_string(local.tm_mday);
  // tm_year counts years since 1900; it is widened before the addition.
  if (pattern == DatePattern::MonthDayYear) text += ", " + std::to_string(static_cast<std::int64_t>(local.tm_year) + 1900);
  return text;
}

// Each unit is truncated by integer division, so 7,199 seconds gives "1h" and 172,799 gives "1d".
// A date after `now` makes s negative and so gives "updated now".
std::string relativeUpdatedText(Date date, Date now) {
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
  if (s < kMinute) return "updated now";
  if (s < kHour) return "updated " + std::to_string(s / kMinute) + "m ago";
  if (s < kDay) return "updated " + std::to_string(s / kHour) + "h ago";
  return "updated " + std::to_string(s / kDay) + "d ago";
}

// Only the texts are lower-cased here, and the query is searched for as given. An empty query
// matches as soon as there is at least one text.
bool anyFieldContains(const std::vector<std::string_view>& texts, std::string_view query) {
  for (std::string_view text : texts) {
    if (plugins::lowercased(text).find(query) != std::string::npos) return true;
  }
  return false;
}

// Outside "current" mode every scope passes. In that mode the scope must share the current root.
// If the workspace also lists sessions and the scope is bound to one, that session must be among
// them. An unbound scope, or a workspace with no session ids, passes on the root alone.
bool matchesScopeMode(const ScopeProgress& scope, const ViewState& view, const std::optional<std::string>& currentRoot,
                      const std::optional<CurrentWorkspace>& currentWorkspace) {
  if (view.scopeMode != "current") return true;
  if (!currentRoot || scope.root != *currentRoot) return false;
  if (currentWorkspace && !currentWorkspace->sessionIDs.empty() && scope.boundSessionID) {
    return currentWorkspace->sessionIDs.contains(*scope.boundSessionID);
  }
  return true;
}

// A root that is missing from the map belongs to no group.
bool belongsToWorkspaceGroup(const ScopeProgress& scope, const std::map<std::string, std::string>& rootToGroup,
                             std::string_view key) {
  const auto found = rootToGroup.find(scope.root);
  return found != rootToGroup.end() && found->second == key;
}

// The denominator counts all gates, abandoned ones included. The cases are tried in order. With
// met 3, unmet 1, abandoned 0, an authoritative scope and no diagnostics, the text is "1 left" and
// then 3/4. Any diagnostic gives "Review" instead.
std::string pipelineStatusText(const ScopeProgress& scope) {
  const GateTotals& g = scope.gates;
  const std::string fraction = std::to_string(g.met) + "/" + std::to_string(g.met + g.unmet + g.abandoned);
  const std::string dot(kDot);
  // A scope that is not authoritative is never Complete; with every gate met and nothing else
  // wrong, it falls through to "Fallback".
  const bool complete = scope.authoritative && g.unmet == 0 && g.abandoned == 0 && scope.diagnostics.empty();
  if (complete) return "Complete" + dot + fraction;
  if (!scope.diagnostics.empty()) return "Review" + dot + fraction;
  if (g.abandoned >= 1) return "Handoff" + dot + fraction;
  if (scope.authoritative) return std::to_string(g.unmet) + " left" + dot + fraction;
  return "Fallback" + dot + fraction;
}

std::string pipelinePlanText(const ScopeProgress& scope) {
  // The singular is used only for exactly one ledger, so zero gives "0 ledgers".
  const std::string ledgers = std::to_string(scope.ledgerCount) + (scope.ledgerCount == 1 ? " ledger" : " ledgers");
  const std::int64_t leaves = leafTotal(scope.leaves);
  // With no leaves at all, the leaf count is left out.
  if (leaves >= 1) return std::to_string(leaves) + " leaves" + std::string(kDot) + ledgers;
  return ledgers;
}

json::Value pipelineTable(json::Array items, const ViewState& view, bool showsColumnHeader,
                          bool includesHeaderControls) {
  json::Value table = json::Value::object({{"type", jsonText("list")},
                                           {"items", json::Value::array(std::move(items))},
                                           {"leadingLabel", jsonText("Pipeline / gate directory")},
                                           {"metadataLabel", jsonText("Plan")},
                                           {"updatedLabel", jsonText("Updated")},
                                           {"valueLabel", jsonText("Status")},
                                           {"showsColumnHeader", json::Value::boolean(showsColumnHeader)}});
  // Without header controls, the object carries only the fixed labels, the rows and the header
  // flag.
  if (!includesHeaderControls) return table;
  json::Array actions;
  for (const ColumnSort& c : kColumnSorts) {
    std::optional<std::string_view> direction;
    // A sort value that matches neither name leaves the direction empty, so the column shows as
    // unsorted.
    if (view.sort == c.ascending) direction = "ascending";
    if (view.sort == c.descending) direction = "descending";
    actions.push_back(columnAction(c.column, c.id, direction));
  }
  table.set("headerActions", json::Value::array(std::move(actions)));
  // The filter sits on the status column and is preset to the view's current filter.
  table.set("headerFilter",
            json::Value::object({{"column", jsonText("value")},
                                 {"id", jsonText("filter")},
                                 {"options", json::Value::array({choiceOption("all", "All"),
                                                                 choiceOption("remaining", "Remaining"),
                                                                 choiceOption("abandoned", "Abandoned")})},
                                 {"value", jsonText(view.filter)}}));
  return table;
}

// The detail joins the raw id, the shortened gate directory and the source the status comes from.
// The date column is left empty when the scope has no updatedAt.
json::Value pipelineRow(const ScopeProgress& scope, std::string_view actionID, bool isExpanded) {
  const StatusBadge badge = scopeBadge(scope);
  const std::string dot(kDot);
  const std::string title = scopeDisplayName(scope.scope);
  const std::string detail = "Pipeline ID " + scope.scope + dot + abbreviatedPath(scope.gateDirectory) + dot +
                             (scope.authoritative ? "strict status" : "fallback ledger marks");
  const std::string value = pipelineStatusText(scope);
  const std::string plan = pipelinePlanText(scope);
  // The date is kept in a named local so the string_view passed to listItem stays valid for the
  // whole call.
  std::optional<std::string> updated;
  if (scope.updatedAt) updated = formattedDate(*scope.updatedAt, DatePattern::MonthDay);
  return listItem(ListItem{.title = title,
                           .detail = detail,
                           .value = value,
                           .tone = badge.tone,
                           .systemImageName = badge.systemImageName,
                           .metadata = plan,
                           .updated = updated ? std::optional<std::string_view>(*updated) : std::nullopt,
                           .actionID = actionID,
                           .isExpanded = isExpanded});
}

}  // namespace orvex::progress
