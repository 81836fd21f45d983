// The whole-state loader: reads one whole-state document (the newest journal
// record or snapshot.json) into a freshly attached state that holds no
// records yet. Loading is all or nothing: any failure is returned and ends
// start-up; nothing is repaired or dropped, except an event log that cannot
// be carried over, which is discarded and marked for a stream restart.
//
// Single-threaded: runs once during start-up.
#pragma once

#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/state/state_document.h"
#include "divida/base/error.h"

namespace orvex::divida {

Result<void> decodeState(DurableState& state, std::string_view document);

// The first steps of decodeState on their own: the document read by the
// stored-record rules, and its sections held against their limits.
Result<void> readStateDocument(std::string_view document, StateDocument& out);
Result<void> checkSectionLimits(const StateDocument& document);

}  // namespace orvex::divida
