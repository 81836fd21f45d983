// Counting the unfinished workflow runs of a definition revision or of an
// attachment revision: what the concurrency limits of a start are held to.
//
// Pure functions over the caller's state; not thread-safe beyond that (read
// under the state lock).
#pragma once

#include <cstdint>
#include <string_view>

#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/state_sections.h"

namespace orvex::divida {

// Unfinished runs (queued, running, waiting) of exactly this definition
// revision, whichever way they were started.
std::uint32_t countActiveRunsOfDefinition(const StateSections& state, std::string_view definitionId,
                                          std::uint64_t revision);

// Unfinished runs started through exactly this attachment revision; runs
// started by naming a definition carry no attachment and are not counted.
std::uint32_t countActiveRunsOfAttachment(const StateSections& state, std::string_view attachmentId,
                                          std::uint64_t revision);

}  // namespace orvex::divida
