// The whole-state document: one compact JSON object with 36 top-level keys
// in a fixed order, in which the whole state is committed (journal line and
// snapshot) and from which it is loaded. The writer emits every key, every
// time, in that order; it never writes whitespace, so a document never holds
// a line feed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "divida/core/durable_state.h"

namespace orvex::divida {

inline constexpr std::uint32_t kStoreSchemaMajor = 1;
inline constexpr std::uint32_t kEventSchemaVersion = 1;

// The top-level keys in writer order.
inline constexpr std::array<std::string_view, 36> kDocumentKeys = {
    "schema_major",
    "installation_id",
    "snapshot_version",
    "next_event_sequence",
    "tasks",
    "runs",
    "events",
    "approvals",
    "artifacts",
    "triggers",
    "handoffs",
    "crews",
    "workflow_definitions",
    "workflow_runs",
    "workflow_attachments",
    "workflow_step_runs",
    "routine_attachments",
    "routine_states",
    "routine_firings",
    "delegations",
    "delegation_joins",
    "human_input_requests",
    "runtime_sessions",
    "runtime_messages",
    "runtime_message_mutations",
    "execution_diagnostics",
    "idempotency",
    "authority_idempotency",
    "next_credential_binding_sequence",
    "next_usage_sequence",
    "credential_bindings",
    "usage_records",
    "credential_binding_idempotency",
    "usage_idempotency",
    "event_schema_version",
    "stream_epoch",
};

// Appends the document of `state`, carrying `snapshotVersion` (the version
// the commit is about to make), to `out`. Throws std::bad_alloc only.
void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out);

}  // namespace orvex::divida
