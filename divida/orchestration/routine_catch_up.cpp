/*
 * Carries out routine.catch_up inside one state change. It checks the params' shape, finds the
 * routine revision and checks the occurrence count against its catch-up policy. It then either
 * replays an earlier request with the same key and digest, or fires occurrences through
 * observeRoutine under keys from catchUpOccurrenceKey. The number admitted is capped by the room
 * left under the routine's, definition's and workflow attachment's concurrency limits. The routine
 * state is then reread by index, its cursor moved and its generation raised once more before the
 * receipt, event and install.
 */
#include "divida/orchestration/routine_catch_up.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/routine_observation.h"
#include "divida/orchestration/workflow_runs.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Refuses params that can never be valid: occurrences must be strictly increasing in scheduled
// time, carry distinct source keys and end no later than latestScheduledAtMs. That time must not
// lie after nowMs and must lie before nextDueAtMs. The duplicate scan is quadratic but bounded by
// kMaxCatchUpOccurrences.
bool wellFormed(const RoutineCatchUpParams& p, std::int64_t nowMs) {
  if (!isUuid(p.routineAttachmentId) || p.routineAttachmentRevision == 0 || p.missedCount == 0 ||
      p.occurrences.size() > kMaxCatchUpOccurrences || !isMarkerFreeShortText(p.latestSourceKey) ||
      p.nextDueAtMs <= p.latestScheduledAtMs || p.latestScheduledAtMs > nowMs) {
    return false;
  }
  for (std::size_t i = 0; i < p.occurrences.size(); ++i) {
    const CatchUpOccurrence& o = p.occurrences[i];
    if (!isMarkerFreeShortText(o.sourceKey) || o.scheduledAtMs > p.latestScheduledAtMs) return false;
    // Strictly later than the one before, so equal times are refused as well as reversed ones.
    if (i > 0 && o.scheduledAtMs <= p.occurrences[i - 1].scheduledAtMs) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (p.occurrences[j].sourceKey == o.sourceKey) return false;
    }
  }
  return true;
}

// Room left under a limit, clamped to 0 once the used count reaches or passes it instead of
// wrapping the unsigned subtraction: limit 3, used 5 gives 0; limit 3, used 1 gives 2.
std::uint32_t freeCount(std::uint32_t limit, std::uint32_t used) { return used >= limit ? 0 : limit - used; }

// Next due time one ms after an occurrence, held at the int64 maximum instead of overflowing.
std::int64_t oneAfter(std::int64_t t) { return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1; }

}  // namespace

// Bounded takes the smallest of the routine's maximum, the hard cap and the missed count: maximum
// 5 with 3 missed gives 3. The final return covers an enum value outside the three cases.
std::uint64_t catchUpFiringCount(const RoutineAttachment& routine, std::uint64_t missed) {
  switch (routine.catchUpPolicy) {
    case CatchUpPolicy::Skip: return 0;
    case CatchUpPolicy::RunOnce: return 1;
    case CatchUpPolicy::Bounded:
      return std::min<std::uint64_t>({routine.maximumCatchUpFirings, kMaxCatchUpOccurrences, missed});
  }
  return 0;
}

std::string catchUpOccurrenceKey(std::string_view catchUpKey, std::string_view sourceKey, std::int64_t scheduledAtMs) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("catch_up_idempotency_key");
  w.text(catchUpKey);
  w.key("source_key");
  w.text(sourceKey);
  w.key("scheduled_at_ms");
  w.integer(scheduledAtMs);
  w.endObject();
  return sha256Hex(text);
}

Result<RoutineCatchUpResult> catchUpRoutineSchedule(DurableState& state, const RoutineCatchUpParams& params,
                                                    std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<RoutineCatchUpResult> {
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    if (!wellFormed(params, nowMs)) return fail(Error::InvalidRoutineCatchUp);
    const RoutineAttachment* routine =
        findRecord<RoutineAttachment>(state, params.routineAttachmentId, params.routineAttachmentRevision);
    if (routine == nullptr) return fail(Error::UnknownRoutineAttachment);
    const std::uint64_t policyCount = catchUpFiringCount(*routine, params.missedCount);
    // Only schedule routines catch up, and the caller must give exactly as many occurrences as the
    // policy fires: RunOnce with 7 missed needs exactly one occurrence and leaves 6 skipped.
    if (routine->triggerKind != RoutineTriggerKind::Schedule || params.occurrences.size() != policyCount) {
      return fail(Error::InvalidRoutineCatchUp);
    }
    const std::uint64_t skipped = params.missedCount - policyCount;
    // Kept by value: the observations below replace the records that name them.
    const std::string routineId = routine->id;
    const std::uint64_t revision = routine->revision;

    // The digest is taken with protocolMajor forced to 1, so requests that differ only in major
    // version share a digest; every other field, key and minor version included, still counts.
    RoutineCatchUpParams digestParams = params;
    digestParams.protocolMajor = 1;
    const std::string digest = sha256Hex(records::toJson(digestParams, records::AbsentKeys::Omitted));
    // A receipt under this key must be a catch-up receipt for this same routine revision and
    // digest; anything else means the key is in use for another request.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::RoutineCatchUp || !receipt->entityRevision ||
          receipt->entityId != routineId || *receipt->entityRevision != revision || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const RoutineState* current = findRecord<RoutineState>(state, routineId, revision);
      if (current == nullptr) return fail(Error::CorruptStore);
      // Answered as things are now: the occurrences that have fired, those
      // a later catch-up fired included.
      const auto fired = std::ranges::count_if(params.occurrences, [&](const CatchUpOccurrence& o) {
        return findRecord<RoutineFiring>(state, routineId, revision, o.sourceKey) != nullptr;
      });
      // A replay recounts fired occurrences now, so its admitted count can differ from the first
      // answer, and skipped is recomputed from the params. It returns before the enabled check, so
      // a routine disabled since still replays.
      return RoutineCatchUpResult{*current, static_cast<std::uint32_t>(fired), skipped, true};
    }

    const RoutineState* current = findRecord<RoutineState>(state, routineId, revision);
    if (current == nullptr) return fail(Error::CorruptStore);
    if (!current->enabled) return fail(Error::RoutineDisabled);
    // A latest occurrence or next due time behind the stored cursor would move the schedule
    // backwards, so the request is stale.
    if ((current->lastScheduledAtMs && params.latestScheduledAtMs < *current->lastScheduledAtMs) ||
        (current->nextDueAtMs && params.nextDueAtMs < *current->nextDueAtMs)) {
      return fail(Error::StaleRoutineCatchUp);
    }
    auto target = routineWorkflowTarget(state, *routine);
    if (!target) return fail(target.error());
    const WorkflowAttachment* attachment = target->attachment;
    const WorkflowDefinition* definition = target->definition;
    const std::string workflowAttachmentId = attachment->id;

    // How many new firings may open now; the occurrences from the first new
    // one past that wait for a later catch-up.
    const std::uint32_t room = std::min(
        {freeCount(routine->maximumConcurrentFirings, countOpenRoutineFirings(state, routineId, revision)),
         freeCount(definition->maximumConcurrentRuns,
                   countActiveRunsOfDefinition(state, definition->id, definition->revision)),
         freeCount(attachment->maximumConcurrentInvocations,
                   countActiveRunsOfAttachment(state, attachment->id, attachment->revision))});
    // Occurrences with no firing yet count as fresh and use room; ones already fired are admitted
    // free. The walk stops at the first new one once room is used up: room 1 with A fired and B, C
    // new admits A and B, fresh 1.
    std::size_t admitted = 0;
    std::uint64_t fresh = 0;
    for (const CatchUpOccurrence& o : params.occurrences) {
      const bool isNew = findRecord<RoutineFiring>(state, routineId, revision, o.sourceKey) == nullptr;
      if (isNew && fresh == room) break;
      fresh += isNew ? 1 : 0;
      ++admitted;
    }
    // Nothing can fire until an open firing ends: the routine stays due.
    if (admitted == 0 && !params.occurrences.empty()) return fail(Error::RoutineOverlap);

    const std::uint64_t steps = definition->steps.size();
    // All capacity is checked before any observation: each fresh firing adds one firing, one run
    // and a step run per definition step. Receipts need one per admitted observation plus this
    // catch-up's own, hence the -1. The generation leaves room for fresh plus one increments.
    if (state.routineFirings.size() + fresh > kMaxRoutineFirings || state.workflowRuns.size() + fresh > kMaxWorkflowRuns ||
        state.workflowStepRuns.size() + fresh * steps > kMaxWorkflowStepRuns ||
        state.orchestrationReceipts.size() + admitted > kMaxOrchestrationReceipts - 1 ||
        current->generation > std::numeric_limits<std::uint64_t>::max() - 1 - fresh) {
      return fail(Error::StoreFull);
    }

    // Each admitted occurrence is observed as if seen at its scheduled time, due again one ms
    // later. Its key is derived from this catch-up's key, so already fired occurrences replay
    // rather than firing twice.
    for (std::size_t i = 0; i < admitted; ++i) {
      const CatchUpOccurrence& o = params.occurrences[i];
      RoutineObserveParams observe;
      observe.protocolMajor = params.protocolMajor;
      observe.protocolMinor = params.protocolMinor;
      observe.routineAttachmentId = routineId;
      observe.routineAttachmentRevision = revision;
      observe.sourceKey = o.sourceKey;
      observe.observedAtMs = o.scheduledAtMs;
      observe.scheduledAtMs = o.scheduledAtMs;
      observe.nextDueAtMs = oneAfter(o.scheduledAtMs);
      observe.idempotencyKey = catchUpOccurrenceKey(params.idempotencyKey, o.sourceKey, o.scheduledAtMs);
      if (auto r = observeRoutine(state, observe, nowMs, ObservationSource::CatchUp); !r) return fail(r.error());
    }

    // Reread by index because the observations replace the state record; the earlier pointer may
    // no longer refer to it.
    const auto at = findIndex<RoutineState>(state, routineId, revision);
    if (!at) return fail(Error::CorruptStore);
    const RoutineState& observed = state.routineStates[*at];
    if (observed.generation == std::numeric_limits<std::uint64_t>::max()) return fail(Error::StoreFull);
    RoutineState next = observed;
    next.generation = observed.generation + 1;
    next.updatedAtMs = nowMs;
    // Every given occurrence observed: the cursor jumps to the caller's latest missed occurrence
    // and next due time, past the skipped ones too.
    if (admitted == params.occurrences.size()) {
      next.lastSourceKey = params.latestSourceKey;
      next.lastScheduledAtMs = params.latestScheduledAtMs;
      next.nextDueAtMs = params.nextDueAtMs;
    } else {
      // The cursor stays on the last occurrence fired; the first one left
      // over is the deadline, so it is due at once.
      const CatchUpOccurrence& last = params.occurrences[admitted - 1];
      next.lastSourceKey = last.sourceKey;
      next.lastScheduledAtMs = last.scheduledAtMs;
      next.nextDueAtMs = params.occurrences[admitted].scheduledAtMs;
    }

    if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::RoutineCatchUp,
                                            routineId, revision, digest);
        !r) {
      return fail(r.error());
    }
    EventInput& input = change.event(EventKind::RoutineStateChanged, kRoutineCatchUpSummary, nowMs);
    input.correlationId = routineId;
    input.causationId = workflowAttachmentId;
    // Built before next is moved into the state.
    RoutineCatchUpResult result{next, static_cast<std::uint32_t>(admitted), skipped, false};
    change.put(state.routineStates, *at, std::move(next));
    if (auto r = change.install(); !r) return fail(r.error());
    return result;
  });
}

void writeRoutineCatchUpResult(json::Writer& w, const RoutineCatchUpResult& result) {
  w.beginObject();
  w.key("state");
  records::writeRecord(w, result.state, records::AbsentKeys::Omitted);
  w.key("admitted_count");
  w.uinteger(result.admittedCount);
  w.key("skipped_count");
  w.uinteger(result.skippedCount);
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

}  // namespace orvex::divida
