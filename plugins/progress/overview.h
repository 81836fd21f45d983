// The status badge rule shared by the overview, the table rows and the
// pipeline detail, and the overview section that sums up the shown
// pipelines. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

struct StatusBadge {
  std::string text;
  std::string tone;
  std::string systemImageName;
  bool operator==(const StatusBadge&) const = default;
};

StatusBadge statusBadge(std::int64_t remaining, std::int64_t abandoned, bool metadataIncomplete, bool allStrict);

// The badge of one pipeline.
StatusBadge scopeBadge(const ScopeProgress& scope);

// The "Verified", "Remaining" and (with abandoned gates) "Abandoned" tiles.
json::Array gateMetrics(std::int64_t met, std::int64_t unmet, std::int64_t abandoned);

json::Value overviewSection(const std::vector<ScopeProgress>& scopes, const std::string& scopeMode,
                            const std::optional<CurrentWorkspace>& currentWorkspace);

}  // namespace orvex::progress
