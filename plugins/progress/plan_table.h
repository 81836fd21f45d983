// A scope's PLAN.md: the Markdown table in which outside tools list the
// plan's leaves, one row per leaf with what it needs and its state. Rows are
// recognised by their cells alone (a leaf id such as 1.2 in the first
// column), wherever they stand; headers, separators and prose are passed
// over. Malformed rows and needs that name a leaf the plan does not list
// become diagnostics. Stateless.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "plugins/progress/values.h"

namespace orvex::progress {

// Leaf rows kept in detail; the totals count every row.
inline constexpr std::size_t kPlanLeafLimit = 256;

// Two or more runs of decimal digits (of any script) joined by single dots.
bool isPlanLeafId(std::string_view text);

PlanSnapshot parsePlanText(std::string_view text);

// Empty, without a diagnostic, when the file is missing, not a real regular
// file, too large or not UTF-8.
PlanSnapshot parsePlanTable(const std::filesystem::path& planFile);

}  // namespace orvex::progress
