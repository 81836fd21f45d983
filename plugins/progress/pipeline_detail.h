// The inline detail of an inspected pipeline: its status, gate and plan
// figures, where its files are, how its verification was read, the two
// folder buttons, and its gate checklist with the inspection of one gate.
// Reads only the values given; the age text looks at `now`. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "plugins/kit/line_server.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// Serialised bytes of the gate rows one checklist lists. The checklist is
// the one part of an answer that grows with the data (everything else is
// bounded by counts and clipped texts), and the host takes answer lines of
// at most the kit's frame; half of it for the rows leaves the rest of the
// tree its room. Rows past the budget are summed up in one "more" row.
inline constexpr std::size_t kGateRowBytes = plugins::PluginNDJSONServer::defaultMaximumInputLineBytes / 2;

// The name under which a cut checklist is disclosed in the coverage section.
inline constexpr std::string_view kGateListingBudgetName = "gate listing budget";

// A checklist and how many of its listed gates the row budget left out.
struct GateChecklist {
  json::Array nodes;
  std::int64_t unlistedGates = 0;
};

// The detail section and how many gates its checklist left out.
struct PipelineDetailSection {
  json::Value section;
  std::int64_t unlistedGates = 0;
};

PipelineDetailSection pipelineDetailSection(const ScopeProgress& scope, std::string_view scopeKey,
                                            std::string_view gateList, std::string_view gateInspect, Date now);
json::Value pipelineDetail(const ScopeProgress& scope, std::string_view scopeKey, std::string_view gateList,
                           std::string_view gateInspect, Date now);

// The checklist nodes for a non-empty list of gate items, their rows held
// to `rowBytes` serialised bytes in listing order. A gate past the budget
// is not listed, so it gets no inspection either.
GateChecklist gateChecklist(const std::vector<GateItem>& gateItems, std::string_view scopeKey,
                            std::string_view gateList, std::string_view gateInspect, std::int64_t met,
                            std::int64_t unmet, std::int64_t abandoned, std::size_t rowBytes = kGateRowBytes);
json::Array gateListing(const std::vector<GateItem>& gateItems, std::string_view scopeKey, std::string_view gateList,
                        std::string_view gateInspect, std::int64_t met, std::int64_t unmet, std::int64_t abandoned);

}  // namespace orvex::progress
