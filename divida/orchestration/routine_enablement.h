// Switching one routine attachment revision on and off: the one handler
// behind routine.enable and routine.disable. Each real change moves the
// routine state's generation by one and appends one event; enabling a
// schedule routine also sets its next due time. A request that finds the
// switch already in place answers replayed with the state unchanged.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineEnabledSummary = "routine enabled";
inline constexpr std::string_view kRoutineDisabledSummary = "routine disabled";

// The params of routine.enable and routine.disable. The field order is the
// request digest's: a repeat must match in all six values, the key and the
// minor version included.
struct RoutineEnablementParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string routineAttachmentId;
  std::uint64_t routineAttachmentRevision = 0;
  bool enabled = false;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using P = RoutineEnablementParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("routine_attachment_id", &P::routineAttachmentId),
        required("routine_attachment_revision", &P::routineAttachmentRevision),
        required("enabled", &P::enabled),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const RoutineEnablementParams&) const = default;
};

struct RoutineStateResult {
  RoutineState state;
  bool replayed = false;
};

// Sets the revision's enabled flag as `params` asks, with a receipt for its
// key. Enabling checks that the routine's workflow attachment revision
// exists, is enabled and offers routine attachments; disabling does not look
// at it. Enabling a schedule routine computes next_due_at_ms after `nowMs`
// (also when it is already enabled but has none); disabling keeps it.
// DurabilityUnavailable, InvalidIdempotencyKey, InvalidRoutineAttachment (a
// malformed id or revision 0), UnknownRoutineAttachment,
// UnknownWorkflowAttachment, WorkflowTriggerDenied, IdempotencyConflict,
// CorruptStore, StoreFull, the next due time's errors, OutOfMemory, or the
// commit's error. Any failure before the commit leaves the state as it was.
Result<RoutineStateResult> setRoutineEnabled(DurableState& state, const RoutineEnablementParams& params,
                                             std::int64_t nowMs);

// {"state":...,"replayed":...}, absent keys left out.
void writeRoutineStateResult(json::Writer& w, const RoutineStateResult& result);

}  // namespace orvex::divida
