// The pipelines table and its rows, and the small text and matching rules
// the table shares with its neighbours: a pipeline's display name, the two
// date texts, the search match, the current-workspace rule and the
// workspace grouping. Pure functions (the dates use the process's time
// zone); thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/values.h"
#include "plugins/progress/view_state.h"

namespace orvex::progress {

// "legacy" is "Legacy gates"; otherwise the words of the id (cut at "-",
// "_" and ".") capitalised, known acronyms written as such.
std::string scopeDisplayName(std::string_view scope);
std::vector<std::string> splitDisplayWords(std::string_view text);

enum class DatePattern {
  MonthDay,      // "MMM d"
  MonthDayYear,  // "MMM d, yyyy"
};
// English month abbreviations, the process's time zone.
std::string formattedDate(Date date, DatePattern pattern);

// "updated now", "updated 5m ago", "updated 3h ago", "updated 2d ago".
std::string relativeUpdatedText(Date date, Date now);

// True when one of the texts, lower-cased, contains the (lower-cased) query.
bool anyFieldContains(const std::vector<std::string_view>& texts, std::string_view query);

bool matchesScopeMode(const ScopeProgress& scope, const ViewState& view, const std::optional<std::string>& currentRoot,
                      const std::optional<CurrentWorkspace>& currentWorkspace);

bool belongsToWorkspaceGroup(const ScopeProgress& scope, const std::map<std::string, std::string>& rootToGroup,
                             std::string_view key);

// "Complete · 4/4", "Review · ...", "Handoff · ...", "3 left · ...",
// "Fallback · ...".
std::string pipelineStatusText(const ScopeProgress& scope);
// "3 leaves · 1 ledger" or "2 ledgers".
std::string pipelinePlanText(const ScopeProgress& scope);

json::Value pipelineTable(json::Array items, const ViewState& view, bool showsColumnHeader,
                          bool includesHeaderControls);
json::Value pipelineRow(const ScopeProgress& scope, std::string_view actionID, bool isExpanded);

}  // namespace orvex::progress
