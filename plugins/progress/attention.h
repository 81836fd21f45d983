// The few things in the collected pipelines a person should look at now:
// invalid metadata, manual gates without evidence, handoffs, stale
// automatic evidence, contradictions between the state sources, ready
// leaves never launched, possible stalls and incomplete collection. At most
// seven items, in a fixed priority order, each once. Pure functions (the
// row's date uses the process's time zone); thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

inline constexpr std::size_t kAttentionItemLimit = 7;
// A READY leaf is not reported before this long after the last event.
inline constexpr std::int64_t kLaunchGraceSeconds = 900;
// The least time without events before an in-flight leaf may have stalled.
inline constexpr std::int64_t kMinimumStallSeconds = 1800;

// Ages are measured against `now`, the collection time. Items of the
// current root come first within a kind.
std::vector<AttentionItem> deriveAttentionItems(const std::vector<ScopeProgress>& scopes,
                                                const CoverageBox& coverage,
                                                const std::optional<std::string>& currentRoot, Date now);

// The seconds between neighbouring dates, later minus earlier.
std::vector<double> semanticEventIntervals(const std::vector<Date>& dates);

json::Value attentionRow(const AttentionItem& item);

}  // namespace orvex::progress
