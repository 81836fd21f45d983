// Observing one occurrence of a routine's source (a scheduled time, an
// event of its kind, a monitor's report): one firing named by the
// occurrence, one workflow run of the routine's workflow attachment started
// for it, the routine's cursor moved on, one receipt and one event, all in
// one change. The firing id and the run id depend only on the routine
// revision and the source key, so an occurrence fires once however often it
// is reported: a repeat under its key, or under a new key with the same
// content, answers the stored firing as replayed.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/routine_records.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kRoutineFiredSummary = "routine admitted one workflow lineage";

// The params of routine.observe, in the order of its request digest.
struct RoutineObserveParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string routineAttachmentId;
  std::uint64_t routineAttachmentRevision = 0;
  std::string sourceKey;
  std::int64_t observedAtMs = 0;
  std::optional<std::int64_t> scheduledAtMs;
  std::optional<std::int64_t> nextDueAtMs;
  std::optional<std::string> eventKind;
  std::optional<std::string> subjectId;
  std::optional<std::string> monitorProvider;
  std::optional<std::string> monitorSubject;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = RoutineObserveParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("routine_attachment_id", &P::routineAttachmentId),
        required("routine_attachment_revision", &P::routineAttachmentRevision),
        required("source_key", &P::sourceKey),
        required("observed_at_ms", &P::observedAtMs),
        defaulted("scheduled_at_ms", &P::scheduledAtMs),
        defaulted("next_due_at_ms", &P::nextDueAtMs),
        defaulted("event_kind", &P::eventKind),
        defaulted("subject_id", &P::subjectId),
        defaulted("monitor_provider", &P::monitorProvider),
        defaulted("monitor_subject", &P::monitorSubject),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const RoutineObserveParams&) const = default;
};

// Who reports the occurrence. A client's next due time of a schedule
// routine becomes the routine's deadline, so it must be one the schedule
// can produce (a matching minute plus the routine's jitter): the schedule
// pass only ever moves from one such instant to the next. The daemon's own
// catch-up observes each occurrence with a deadline one millisecond after
// it, which its cursor then replaces in the same change.
enum class ObservationSource : std::uint8_t { Client, CatchUp };

struct RoutineObserveResult {
  RoutineState state;
  RoutineFiring firing;
  WorkflowRun workflowRun;
  bool replayed = false;
};

// Fires the routine for the occurrence `params` reports, at `nowMs`, staged
// onto the state's open change (or one of its own). DurabilityUnavailable,
// InvalidIdempotencyKey, InvalidRoutineObservation, IdempotencyConflict,
// UnknownRoutineAttachment, RoutineDisabled, RoutineObservationConflict,
// StaleRoutineObservation, RoutineTooEarly, RoutineOverlap,
// UnknownWorkflowAttachment, WorkflowTriggerDenied,
// UnknownWorkflowDefinition, the definition check's errors,
// WorkflowConcurrencyLimit, StoreFull, RoutineFiringIdentityConflict,
// CorruptStore or OutOfMemory; any failure leaves the state as it was.
Result<RoutineObserveResult> observeRoutine(DurableState& state, const RoutineObserveParams& params,
                                            std::int64_t nowMs, ObservationSource source);

// What a firing of `routine` starts: its workflow attachment revision,
// which must be enabled and offer routine attachments, and the definition
// revision that pins, which must pass the stored definition check.
// UnknownWorkflowAttachment, WorkflowTriggerDenied,
// UnknownWorkflowDefinition or the check's errors.
struct RoutineWorkflowTarget {
  const WorkflowAttachment* attachment = nullptr;
  const WorkflowDefinition* definition = nullptr;
};
Result<RoutineWorkflowTarget> routineWorkflowTarget(const StateSections& state, const RoutineAttachment& routine);

// The firings of one revision that still count against its
// maximum_concurrent_firings (admitted or started).
std::uint32_t countOpenRoutineFirings(const StateSections& state, std::string_view attachmentId,
                                      std::uint64_t revision);

// {"state":...,"firing":...,"workflow_run":...,"replayed":...}, absent keys left out.
void writeRoutineObserveResult(json::Writer& w, const RoutineObserveResult& result);

}  // namespace orvex::divida
