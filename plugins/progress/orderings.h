// The orders of the panel: the eight pipeline sorts the view state picks
// from, with their shared chain of tie-breaks, and the order of coverage
// issues. Every sort is stable. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/values.h"

namespace orvex::progress {

// A pipeline with its scope key, as the panel lists it.
struct PipelineEntry {
  std::string key;
  const ScopeProgress* scope = nullptr;
};

// Reorders `entries` by the view state's sort value ("recent", "oldest",
// "name", "name-desc", "plan", "plan-desc", "progress", "progress-desc");
// any other value leaves them as they are.
void sortPipelineEntries(std::vector<PipelineEntry>& entries, std::string_view sort);

// Kind labels in plain order, then sources in plain order.
bool coverageIssuePrecedes(const CoverageIssue& a, const CoverageIssue& b);
void sortCoverageIssues(std::vector<CoverageIssue>& issues);

}  // namespace orvex::progress
