/*
 * Carries out routine.enable and routine.disable in one state change. It checks the key and id,
 * finds the routine revision, checks the workflow attachment only when enabling, and answers a
 * stored receipt with the same digest as a replay. Otherwise it either adds only a receipt when
 * the switch already stands, or writes a new state. That state has the asked flag and a bumped
 * generation and, for a schedule routine being enabled, a due time from nextRoutineDueAt; one
 * receipt and one event go with it.
 */
#include "divida/orchestration/routine_enablement.h"

#include <limits>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/records/orchestration/routine_due_time.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// An enabled routine starts runs through its workflow attachment revision,
// so that revision must exist, be enabled and offer routine attachments.
Result<void> checkWorkflowAttachmentOffersRoutines(const StateSections& state, const RoutineAttachment& routine) {
  const WorkflowAttachment* w =
      findRecord<WorkflowAttachment>(state, routine.workflowAttachmentId, routine.workflowAttachmentRevision);
  if (w == nullptr) return fail(Error::UnknownWorkflowAttachment);
  if (!w->enabled || !offersTrigger(*w, WorkflowTriggerKind::RoutineAttachment)) {
    return fail(Error::WorkflowTriggerDenied);
  }
  return {};
}

}  // namespace

Result<RoutineStateResult> setRoutineEnabled(DurableState& state, const RoutineEnablementParams& params,
                                             std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<RoutineStateResult> {
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    if (!isUuid(params.routineAttachmentId) || params.routineAttachmentRevision == 0) {
      return fail(Error::InvalidRoutineAttachment);
    }
    const RoutineAttachment* routine =
        findRecord<RoutineAttachment>(state, params.routineAttachmentId, params.routineAttachmentRevision);
    if (routine == nullptr) return fail(Error::UnknownRoutineAttachment);
    // Runs before the receipt lookup, so a repeated enable fails once the workflow attachment has
    // since been disabled or removed.
    if (params.enabled) {
      if (auto r = checkWorkflowAttachmentOffersRoutines(state, *routine); !r) return fail(r.error());
    }
    // Every field takes part, enabled included, so one key used to enable and then disable is an
    // IdempotencyConflict.
    const std::string digest = sha256Hex(records::toJson(params, records::AbsentKeys::Omitted));

    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::RoutineState || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      // A RoutineState receipt always names a revision; one without it means the store is damaged.
      if (!receipt->entityRevision) return fail(Error::CorruptStore);
      // Answered as the state is now, which later requests may have moved.
      const RoutineState* current = findRecord<RoutineState>(state, receipt->entityId, *receipt->entityRevision);
      if (current == nullptr) return fail(Error::CorruptStore);
      return RoutineStateResult{*current, true};
    }

    const auto at = findIndex<RoutineState>(state, routine->id, routine->revision);
    if (!at) return fail(Error::CorruptStore);
    const RoutineState& current = state.routineStates[*at];
    const bool scheduleEnabling = routine->triggerKind == RoutineTriggerKind::Schedule && params.enabled;
    const auto addReceipt = [&] {
      return appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::RoutineState,
                                        routine->id, routine->revision, digest);
    };

    // Already switched as asked: the key is kept, nothing else moves. A
    // schedule routine enabled without a due time still gets one below.
    if (params.enabled == current.enabled && !(scheduleEnabling && !current.nextDueAtMs)) {
      // Answered replayed though this key had no receipt; the receipt is still added so a repeat
      // takes the receipt path. No event is written and the generation stays.
      RoutineStateResult unchanged{current, true};
      if (auto r = addReceipt(); !r) return fail(r.error());
      if (auto r = change.install(); !r) return fail(r.error());
      return unchanged;
    }

    // Both limits are checked before anything is staged: the generation needs room for +1 and the
    // receipt table for one more.
    if (current.generation == std::numeric_limits<std::uint64_t>::max() ||
        state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }
    RoutineState next = current;
    // Re-enabling from disabled recomputes the due time from nowMs, replacing any time kept when
    // it was disabled.
    if (scheduleEnabling) {
      // A schedule routine must carry its schedule; without one the stored record is inconsistent.
      if (!routine->schedule) return fail(Error::CorruptStore);
      auto due = nextRoutineDueAt(*routine->schedule, routine->id, nowMs);
      if (!due) return fail(due.error());
      next.nextDueAtMs = *due;
    }
    next.enabled = params.enabled;
    next.generation = current.generation + 1;
    next.updatedAtMs = nowMs;

    if (auto r = addReceipt(); !r) return fail(r.error());
    EventInput& input = change.event(EventKind::RoutineStateChanged,
                                     next.enabled ? kRoutineEnabledSummary : kRoutineDisabledSummary, nowMs);
    input.correlationId = routine->id;
    // Copied before next is moved into the state.
    RoutineStateResult changed{next, false};
    change.put(state.routineStates, *at, std::move(next));
    if (auto r = change.install(); !r) return fail(r.error());
    return changed;
  });
}

void writeRoutineStateResult(json::Writer& w, const RoutineStateResult& result) {
  w.beginObject();
  w.key("state");
  records::writeRecord(w, result.state, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

}  // namespace orvex::divida
