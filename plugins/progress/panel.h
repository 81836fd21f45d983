// The whole panel content tree of one snapshot answer: the pipeline
// selection (which pipelines are listed under the view state, in which
// order and in which sections) and the layout of the root stack (the
// current-workspace controls, overview, attention list, search field,
// pipelines, coverage disclosure and footer), bounded to 220 children.
// Keeps no state and reads no file; only the detail's age text looks at
// the clock. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/orderings.h"
#include "plugins/progress/values.h"
#include "plugins/progress/view_state.h"

namespace orvex::progress {

// Children of the root stack kept before the coverage section and footer.
inline constexpr std::size_t kRootChildrenBeforeCoverage = 218;
// Coverage issues listed one by one; the rest share one row.
inline constexpr std::size_t kListedCoverageIssues = 10;
// Names of one coverage issue shown in its row.
inline constexpr std::size_t kCoverageNamesShown = 3;

// What the selection decides for one rendering.
struct PipelineSelection {
  std::optional<std::string> currentRoot;
  std::vector<ScopeProgress> visibleScopes;  // admitted by the scope mode, in collection order
  std::vector<PipelineEntry> shown;          // also past search and filter, sorted
  std::optional<std::string> inspectedKey;
  std::string query;                         // trimmed, lower-cased search text
  std::vector<std::string> groups;           // group keys, in order of first appearance
  std::map<std::string, std::string> rootToGroup;
  std::map<std::string, std::string> groupName;
};

// `scopes` must outlive the result (entries point into it).
PipelineSelection selectPipelines(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                                  const std::optional<CurrentWorkspace>& currentWorkspace);

// The root stack. `collectedAt` is the collection time (footer, attention
// ages); `now` is only for the inspected pipeline's age text.
json::Value renderContent(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                          const std::optional<CurrentWorkspace>& currentWorkspace,
                          const CoverageBox& coverage, Date collectedAt, Date now);
// The same with the system clock as `now`.
json::Value renderContent(const std::vector<ScopeProgress>& scopes, const ViewState& view,
                          const std::optional<CurrentWorkspace>& currentWorkspace,
                          const CoverageBox& coverage, Date collectedAt);

}  // namespace orvex::progress
