// Settling the occurrences a schedule routine missed (the daemon was down,
// or its runs were busy) in one change: the routine's catch-up policy says
// how many of the newest missed occurrences still fire (none, one, or up to
// its maximum_catch_up_firings); each fires through routine observation,
// and the schedule cursor then moves past all of them. The caller works out
// which occurrences were missed; this checks that they fit the policy and
// the stored cursor. Its work is bounded by the occurrences given (at most
// kMaxCatchUpOccurrences), never by how many were missed.
//
// A catch-up never needs more firings open at once than the routine, its
// definition and its workflow attachment allow: the occurrences that would
// pass those limits are left for a later catch-up, and the cursor stops
// before the first of them, so they are still due.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineCatchUpSummary = "routine catch-up cursor advanced";
inline constexpr std::size_t kMaxCatchUpOccurrences = 32;

struct CatchUpOccurrence {
  std::string sourceKey;
  std::int64_t scheduledAtMs = 0;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("source_key", &CatchUpOccurrence::sourceKey),
        required("scheduled_at_ms", &CatchUpOccurrence::scheduledAtMs),
    };
  }
  bool operator==(const CatchUpOccurrence&) const = default;
};

// The params of routine.catch_up, in the order of its request digest.
struct RoutineCatchUpParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string routineAttachmentId;
  std::uint64_t routineAttachmentRevision = 0;
  std::uint64_t missedCount = 0;
  std::vector<CatchUpOccurrence> occurrences;  // oldest first
  std::string latestSourceKey;
  std::int64_t latestScheduledAtMs = 0;
  std::int64_t nextDueAtMs = 0;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using P = RoutineCatchUpParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("routine_attachment_id", &P::routineAttachmentId),
        required("routine_attachment_revision", &P::routineAttachmentRevision),
        required("missed_count", &P::missedCount),
        required("occurrences", &P::occurrences),
        required("latest_source_key", &P::latestSourceKey),
        required("latest_scheduled_at_ms", &P::latestScheduledAtMs),
        required("next_due_at_ms", &P::nextDueAtMs),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const RoutineCatchUpParams&) const = default;
};

struct RoutineCatchUpResult {
  RoutineState state;
  // Occurrences observed, those fired earlier included; fewer than the
  // policy's count when the rest wait for open firings to end.
  std::uint32_t admittedCount = 0;
  // Missed occurrences the policy never fires.
  std::uint64_t skippedCount = 0;
  bool replayed = false;
};

// How many of `missed` occurrences the policy fires.
std::uint64_t catchUpFiringCount(const RoutineAttachment& routine, std::uint64_t missed);

// The idempotency key one occurrence of a catch-up is observed under, so a
// repeated catch-up repeats each observation.
std::string catchUpOccurrenceKey(std::string_view catchUpKey, std::string_view sourceKey, std::int64_t scheduledAtMs);

// Fires the occurrences `params` gives and moves the routine's cursor, at
// `nowMs`, staged onto the state's open change (or one of its own).
// DurabilityUnavailable, InvalidIdempotencyKey, InvalidRoutineCatchUp,
// UnknownRoutineAttachment, IdempotencyConflict, CorruptStore,
// RoutineDisabled, StaleRoutineCatchUp, UnknownWorkflowAttachment,
// WorkflowTriggerDenied, UnknownWorkflowDefinition, the definition check's
// errors, RoutineOverlap (nothing can fire until an open firing ends),
// StoreFull, any error of an occurrence's observation, or OutOfMemory; any
// failure leaves the state as it was, the occurrences fired before it
// included.
Result<RoutineCatchUpResult> catchUpRoutineSchedule(DurableState& state, const RoutineCatchUpParams& params,
                                                    std::int64_t nowMs);

// {"state":...,"admitted_count":...,"skipped_count":...,"replayed":...}.
void writeRoutineCatchUpResult(json::Writer& w, const RoutineCatchUpResult& result);

}  // namespace orvex::divida
