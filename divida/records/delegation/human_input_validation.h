// The invariants of a stored human input request: its ids, digests, bounded
// and screened texts, options, times, and the fields each state requires or
// forbids. Run before a request is stored, over every stored request when
// the state is loaded, and on the payload of a human_input_upsert change.
//
// A pure function; thread-safe.
#pragma once

#include <cstddef>

#include "divida/base/error.h"
#include "divida/records/delegation/human_input_records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxHumanInputSchemaBytes = 65536;
inline constexpr std::size_t kMaxHumanInputPromptBytes = 16384;
inline constexpr std::size_t kMaxHumanInputOptions = 16;
inline constexpr std::size_t kMaxHumanInputOptionBytes = 1024;
inline constexpr std::size_t kMaxHumanInputActorBytes = 128;

// InvalidUuid for an id that is not canonical; InvalidEventEnvelope for any
// other broken rule. The first failing rule decides.
Result<void> validateHumanInputRequest(const HumanInputRequest& request);

}  // namespace orvex::divida
