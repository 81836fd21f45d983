// The inline detail of an inspected pipeline: its status, gate and plan
// figures, where its files are, how its verification was read, the two
// folder buttons, and its gate checklist with the inspection of one gate.
// Reads only the values given; the age text looks at `now`. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

json::Value pipelineDetail(const ScopeProgress& scope, std::string_view scopeKey, std::string_view gateList,
                           std::string_view gateInspect, Date now);

// The checklist nodes for a non-empty list of gate items.
json::Array gateListing(const std::vector<GateItem>& gateItems, std::string_view scopeKey, std::string_view gateList,
                        std::string_view gateInspect, std::int64_t met, std::int64_t unmet, std::int64_t abandoned);

}  // namespace orvex::progress
