// The orchestration receipt list: one receipt per idempotent orchestration
// operation, kept in the order added and committed with the rest of the
// state (the "authority_idempotency" section). Appending neither commits nor
// emits an event: the caller appends in the same change as the record the
// receipt names, then commits. Receipts are found by key with
// findRecord<OrchestrationReceipt> (state_lookups.h).
//
// Not thread-safe: used under the state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/state/state_change.h"

namespace orvex::divida {

// StoreFull once the list holds kMaxOrchestrationReceipts; the list does not
// check keys (the same key may be appended twice).
Result<void> appendOrchestrationReceipt(DurableState& state, std::string_view key, OrchestrationReceiptKind kind,
                                        std::string_view entityId, std::optional<std::uint64_t> entityRevision,
                                        std::string_view requestDigest);

// The same, staged onto `change`: the receipt goes in when the change is
// installed and comes out again if the change is taken back.
Result<void> appendOrchestrationReceipt(StateChange& change, std::string_view key, OrchestrationReceiptKind kind,
                                        std::string_view entityId, std::optional<std::uint64_t> entityRevision,
                                        std::string_view requestDigest);

}  // namespace orvex::divida
