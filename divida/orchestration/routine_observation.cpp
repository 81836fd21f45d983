/*
 * Handles one reported occurrence of a routine's source inside a single state change. The call
 * first looks for a receipt under the idempotency key, then for a firing with the same source key,
 * and either case answers the stored firing as replayed. Only after that does it check whether the
 * report fits the routine's trigger and passes the gate. A new occurrence builds a workflow run, a
 * firing and the routine's next state, then stages them with one event and one receipt before
 * `install`. Three digests play separate roles: the request digest guards the key, the observation
 * digest guards content, and the firing-key digest names the ids.
 */
#include "divida/orchestration/routine_observation.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/workflow_definitions.h"
#include "divida/orchestration/workflow_roots.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/records/orchestration/routine_due_time.h"
#include "divida/records/orchestration/routine_schedule.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Writes nothing for an absent value, so an omitted field leaves no key in the hashed text and
// does not hash like an explicit null.
void optionalInteger(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& value) {
  if (!value) return;
  w.key(key);
  w.integer(*value);
}

void optionalText(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.text(*value);
}

// The routine revision and the source key: what names an occurrence.
void writeOccurrenceName(json::Writer& w, const RoutineObserveParams& p) {
  w.key("routine_attachment_id");
  w.text(p.routineAttachmentId);
  w.key("routine_attachment_revision");
  w.uinteger(p.routineAttachmentRevision);
  w.key("source_key");
  w.text(p.sourceKey);
}

// What the occurrence was, without who reported it or under which key: a
// repeat of one source key must carry the same content.
std::string observationDigest(const RoutineObserveParams& p) {
  // Leaves out the idempotency key and protocol fields. Two reports of one source key under
  // different keys therefore digest equal exactly when their occurrence fields agree, which the
  // check at 582 relies on.
  std::string text;
  json::Writer w(text);
  w.beginObject();
  writeOccurrenceName(w, p);
  w.key("observed_at_ms");
  w.integer(p.observedAtMs);
  optionalInteger(w, "scheduled_at_ms", p.scheduledAtMs);
  optionalInteger(w, "next_due_at_ms", p.nextDueAtMs);
  optionalText(w, "event_kind", p.eventKind);
  optionalText(w, "subject_id", p.subjectId);
  optionalText(w, "monitor_provider", p.monitorProvider);
  optionalText(w, "monitor_subject", p.monitorSubject);
  w.endObject();
  return sha256Hex(text);
}

// Names the occurrence: the firing id, and through it the run id.
std::string firingKeyDigest(const RoutineObserveParams& p) {
  // Hashes only the routine id, revision and source key. A firing id therefore stays the same
  // however the report's times or event fields differ.
  std::string text;
  json::Writer w(text);
  w.beginObject();
  writeOccurrenceName(w, p);
  w.endObject();
  return sha256Hex(text);
}

std::string requestDigest(RoutineObserveParams p) {
  // Forces `protocolMajor` to 1 before hashing, so the major version a client sends never changes
  // the receipt digest. `protocolMinor` and every other field still count.
  p.protocolMajor = 1;
  return sha256Hex(records::toJson(p, records::AbsentKeys::Omitted));
}

// The largest observed_at_ms among the revision's firings, if it has any.
std::optional<std::int64_t> latestObservedAt(const StateSections& state, const RoutineAttachment& routine) {
  std::optional<std::int64_t> latest;
  for (const RoutineFiring& f : state.routineFirings) {
    if (f.routineAttachmentRevision != routine.revision || f.routineAttachmentId != routine.id) continue;
    // The first matching firing seeds the maximum with its own time. For example, observed times
    // 10, 40 and 25 give 40.
    latest = std::max(latest.value_or(f.observedAtMs), f.observedAtMs);
  }
  return latest;
}

// Whether the observation carries what the routine's kind of source
// reports, and nothing another kind would.
bool fitsTrigger(const RoutineAttachment& routine, const RoutineObserveParams& p,
                 std::optional<std::int64_t> latestObserved) {
  // Refuses a negative observed time or a marked source key whatever the trigger kind is.
  if (p.observedAtMs < 0 || !isMarkerFreeShortText(p.sourceKey)) return false;
  const bool scheduleParts = p.scheduledAtMs || p.nextDueAtMs;
  const bool eventParts = p.eventKind || p.subjectId;
  const bool monitorParts = p.monitorProvider || p.monitorSubject;
  switch (routine.triggerKind) {
    case RoutineTriggerKind::Schedule:
      // For example, scheduled = observed = 60000 with next due 120000 fits. A next due of 60000
      // does not fit, because the deadline must lie strictly after the occurrence.
      return !eventParts && !monitorParts && p.scheduledAtMs && p.nextDueAtMs &&
             *p.scheduledAtMs == p.observedAtMs && *p.nextDueAtMs > *p.scheduledAtMs;
    case RoutineTriggerKind::Event:
      // Both fields are compared as optionals. An absent subject matches only an absent subject on
      // the routine, and a present one must be equal.
      return routine.event && !scheduleParts && !monitorParts && p.eventKind == routine.event->eventKind &&
             p.subjectId == routine.event->subjectId;
    case RoutineTriggerKind::Monitor: {
      if (!routine.monitor || scheduleParts || eventParts || p.monitorProvider != routine.monitor->provider ||
          p.monitorSubject != routine.monitor->subject) {
        return false;
      }
      // The seconds are widened to 64 bits before multiplying, so the product is computed in
      // 64-bit arithmetic.
      const std::int64_t interval = std::int64_t{routine.monitor->minimumIntervalSeconds} * 1000;
      // Subtracting two non-negative times cannot overflow.
      return !latestObserved || p.observedAtMs - *latestObserved >= interval;
    }
  }
  // Reached only for a trigger kind value outside the enumerators.
  return false;
}

// Whether `dueMs` is an instant the schedule produces: the start of a
// matching minute plus the routine's jitter.
Result<bool> dueOnSchedule(const RoutineAttachment& routine, std::int64_t dueMs) {
  // A schedule routine without a schedule, or with an expression that does not parse, is treated
  // as a store fault rather than a bad request.
  if (!routine.schedule) return fail(Error::CorruptStore);
  const auto fields = parseScheduleExpression(routine.schedule->expression);
  if (!fields) return fail(Error::CorruptStore);
  // Removes the routine's jitter to recover the minute start. For example, jitter 17 s and due
  // 120017000 give 120000000, a whole multiple of `kMsPerMinute`, so `scheduleMatchesMinute` then
  // decides.
  const std::int64_t minuteStart = dueMs - std::int64_t{routineScheduleJitter(*routine.schedule, routine.id)} * 1000;
  return minuteStart >= 0 && minuteStart % kMsPerMinute == 0 && scheduleMatchesMinute(*fields, minuteStart);
}

enum class Gate : std::uint8_t { Pass, Disabled, BadSourceKey, RepeatedLastSourceKey, TooEarly, Overlap };

// Checks run in a fixed order and the first that fails decides the result. A state record that
// belongs to another routine or revision counts as disabled.
Gate firingGate(const RoutineAttachment& routine, const RoutineState& current, const RoutineObserveParams& p,
                std::uint32_t openFirings) {
  if (!current.enabled || current.routineAttachmentId != routine.id ||
      current.routineAttachmentRevision != routine.revision) {
    return Gate::Disabled;
  }
  // The limit is on the string's byte length, not on characters.
  if (p.sourceKey.empty() || p.sourceKey.size() > 256) return Gate::BadSourceKey;
  if (current.lastSourceKey == p.sourceKey) return Gate::RepeatedLastSourceKey;
  // A report observed before the cursor's deadline is refused. Monitor routines set that deadline
  // at 669.
  if (current.nextDueAtMs && p.observedAtMs < *current.nextDueAtMs) return Gate::TooEarly;
  // For example, with a maximum of 3 and 3 open firings the report is refused. Settlement moving a
  // firing to an ended state frees a place.
  if (openFirings >= routine.maximumConcurrentFirings) return Gate::Overlap;
  return Gate::Pass;
}

Result<void> passGate(Gate gate) {
  switch (gate) {
    case Gate::Pass: return {};
    case Gate::Disabled: return fail(Error::RoutineDisabled);
    case Gate::BadSourceKey: return fail(Error::InvalidRoutineObservation);
    // The cursor names a source key for which no firing exists.
    case Gate::RepeatedLastSourceKey: return fail(Error::CorruptStore);
    case Gate::TooEarly: return fail(Error::RoutineTooEarly);
    case Gate::Overlap: return fail(Error::RoutineOverlap);
  }
  // Reached only for a `Gate` value outside the enumerators.
  return fail(Error::CorruptStore);
}

// Rebuilds a replayed answer from current records. The routine state returned is the present one,
// not the one written when the firing happened.
Result<RoutineObserveResult> answerStored(const StateSections& state, const RoutineFiring& firing) {
  if (!firing.workflowRunId) return fail(Error::CorruptStore);
  const RoutineState* current =
      findRecord<RoutineState>(state, firing.routineAttachmentId, firing.routineAttachmentRevision);
  const WorkflowRun* run = findRecord<WorkflowRun>(state, *firing.workflowRunId);
  if (current == nullptr || run == nullptr) return fail(Error::CorruptStore);
  return RoutineObserveResult{*current, firing, *run, true};
}

// Clamps to the maximum only when a positive `b` would push the sum past it. For example, a
// near-maximal observed time plus an interval yields the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

// Lookups go in order: the attachment revision the routine pins, then its enabled flag and trigger
// offer, then the definition revision the attachment pins.
Result<RoutineWorkflowTarget> routineWorkflowTarget(const StateSections& state, const RoutineAttachment& routine) {
  const WorkflowAttachment* attachment =
      findRecord<WorkflowAttachment>(state, routine.workflowAttachmentId, routine.workflowAttachmentRevision);
  if (attachment == nullptr) return fail(Error::UnknownWorkflowAttachment);
  if (!attachment->enabled || !offersTrigger(*attachment, WorkflowTriggerKind::RoutineAttachment)) {
    return fail(Error::WorkflowTriggerDenied);
  }
  const WorkflowDefinition* definition =
      findRecord<WorkflowDefinition>(state, attachment->workflowDefinitionId, attachment->workflowDefinitionRevision);
  if (definition == nullptr) return fail(Error::UnknownWorkflowDefinition);
  if (auto r = validateStoredWorkflowDefinition(*definition); !r) return fail(r.error());
  return RoutineWorkflowTarget{attachment, definition};
}

// Scans every firing of every routine. Only admitted and started firings count toward the
// revision's limit.
std::uint32_t countOpenRoutineFirings(const StateSections& state, std::string_view attachmentId,
                                      std::uint64_t revision) {
  std::uint32_t open = 0;
  for (const RoutineFiring& f : state.routineFirings) {
    if (f.routineAttachmentRevision == revision && f.routineAttachmentId == attachmentId &&
        (f.state == RoutineFiringState::Admitted || f.state == RoutineFiringState::Started)) {
      ++open;
    }
  }
  return open;
}

Result<RoutineObserveResult> observeRoutine(DurableState& state, const RoutineObserveParams& params,
                                            std::int64_t nowMs, ObservationSource source) {
  return changeState(state, [&](StateChange& change) -> Result<RoutineObserveResult> {
    // The key and request shape are checked before the receipt lookup, so a malformed request
    // never reaches a stored answer.
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    if (!isUuid(params.routineAttachmentId) || params.routineAttachmentRevision == 0 ||
        !isMarkerFreeShortText(params.sourceKey)) {
      return fail(Error::InvalidRoutineObservation);
    }

    // The receipt decides a repeat under its key, even one that later
    // checks would now refuse (the routine disabled since).
    const std::string digest = requestDigest(params);
    // The same key with a different kind or request digest is a conflict. An exact repeat answers
    // the firing the receipt names.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::RoutineFiring || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const RoutineFiring* firing = findRecord<RoutineFiring>(state, receipt->entityId);
      if (firing == nullptr) return fail(Error::CorruptStore);
      return answerStored(state, *firing);
    }

    const RoutineAttachment* routine =
        findRecord<RoutineAttachment>(state, params.routineAttachmentId, params.routineAttachmentRevision);
    if (routine == nullptr) return fail(Error::UnknownRoutineAttachment);
    const auto stateAt = findIndex<RoutineState>(state, routine->id, routine->revision);
    // An attachment revision without its state record is treated as a store fault.
    if (!stateAt) return fail(Error::CorruptStore);
    const RoutineState& current = state.routineStates[*stateAt];
    // This check comes before the source-key lookup, so a disabled routine refuses a repeat under
    // a new key, though a repeat under its old key was already answered.
    if (!current.enabled) return fail(Error::RoutineDisabled);
    // A report claiming an observation later than `nowMs` is refused.
    if (params.observedAtMs > nowMs) return fail(Error::InvalidRoutineObservation);
    const std::string observed = observationDigest(params);

    // The same occurrence under a new key: the key is kept, nothing fires.
    if (const RoutineFiring* firing = findRecord<RoutineFiring>(state, routine->id, routine->revision, params.sourceKey)) {
      // Matching content records a new receipt pointing at the stored firing, so later repeats
      // under this key take the receipt path at 561.
      if (firing->observationDigest != observed) return fail(Error::RoutineObservationConflict);
      auto answer = answerStored(state, *firing);
      if (!answer) return answer;
      if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::RoutineFiring,
                                              firing->id, std::nullopt, digest);
          !r) {
        return fail(r.error());
      }
      if (auto r = change.install(); !r) return fail(r.error());
      return answer;
    }

    const bool scheduled = routine->triggerKind == RoutineTriggerKind::Schedule;
    // Every kind computes the latest observed time, but only monitor routines use it.
    if (!fitsTrigger(*routine, params, latestObservedAt(state, *routine))) {
      return fail(Error::InvalidRoutineObservation);
    }
    // `fitsTrigger` has already required `scheduledAtMs` for schedule routines, so the dereference
    // has a value. Equal times count as stale.
    if (scheduled && current.lastScheduledAtMs && *params.scheduledAtMs <= *current.lastScheduledAtMs) {
      return fail(Error::StaleRoutineObservation);
    }
    // Only client deadlines are checked against the schedule; catch-up reports skip it.
    if (scheduled && source == ObservationSource::Client) {
      auto onSchedule = dueOnSchedule(*routine, *params.nextDueAtMs);
      if (!onSchedule) return fail(onSchedule.error());
      if (!*onSchedule) return fail(Error::InvalidRoutineObservation);
    }
    // Open firings are counted before the new one is appended, so the new firing is not counted
    // against itself.
    if (auto r = passGate(firingGate(*routine, current, params,
                                     countOpenRoutineFirings(state, routine->id, routine->revision)));
        !r) {
      return fail(r.error());
    }

    auto target = routineWorkflowTarget(state, *routine);
    if (!target) return fail(target.error());
    const WorkflowAttachment* attachment = target->attachment;
    const WorkflowDefinition* definition = target->definition;
    if (auto r = checkWorkflowRunLimits(state, *definition, attachment); !r) return fail(r.error());
    // Each store section must have room for what this firing adds. The step-run check adds the
    // definition's step count, and a generation at its maximum would overflow at 657.
    if (state.routineFirings.size() >= kMaxRoutineFirings || state.workflowRuns.size() >= kMaxWorkflowRuns ||
        state.workflowStepRuns.size() + definition->steps.size() > kMaxWorkflowStepRuns ||
        state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts ||
        current.generation == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::StoreFull);
    }

    // The run id derives from the firing id, so both follow from the occurrence name alone.
    std::string firingId = nameBasedUuid(firingKeyDigest(params), kNsRoutineFiring);
    std::string runId = nameBasedUuid(firingId, kNsRoutineWorkflowRun);
    // No firing matched this source key at 581, so an existing record under either derived id is
    // an identity clash.
    if (findRecord<RoutineFiring>(state, firingId) != nullptr || findRecord<WorkflowRun>(state, runId) != nullptr) {
      return fail(Error::RoutineFiringIdentityConflict);
    }
    auto roots = collectRootWorkflowSteps(*definition);
    if (!roots) return fail(roots.error());

    WorkflowRun run;
    run.id = std::move(runId);
    run.definitionId = definition->id;
    run.definitionRevision = definition->revision;
    // The run starts running at its root steps, and the firing starts as started, not admitted.
    run.state = WorkflowRunState::Running;
    run.currentStepIds = std::move(*roots);
    run.createdAtMs = nowMs;
    run.attachmentId = attachment->id;
    run.attachmentRevision = attachment->revision;
    run.invokingActorId = routine->id;
    run.inputDigest = routine->inputDigest;

    RoutineFiring firing;
    firing.id = std::move(firingId);
    firing.routineAttachmentId = routine->id;
    firing.routineAttachmentRevision = routine->revision;
    firing.sourceKey = params.sourceKey;
    firing.observedAtMs = params.observedAtMs;
    firing.observationDigest = observed;
    firing.scheduledAtMs = params.scheduledAtMs;
    firing.workflowRunId = run.id;
    firing.state = RoutineFiringState::Started;
    firing.createdAtMs = nowMs;

    RoutineState next = current;
    next.generation = current.generation + 1;
    next.lastSourceKey = params.sourceKey;
    next.updatedAtMs = nowMs;
    // For example, a monitor with a 30 s interval observed at 100000 gets a deadline of 130000,
    // and the gate refuses earlier reports. Event routines leave the deadline as it was.
    switch (routine->triggerKind) {
      case RoutineTriggerKind::Schedule:
        next.lastScheduledAtMs = params.scheduledAtMs;
        next.nextDueAtMs = params.nextDueAtMs;
        break;
      case RoutineTriggerKind::Event:
        break;
      case RoutineTriggerKind::Monitor:
        if (!routine->monitor) return fail(Error::CorruptStore);
        next.nextDueAtMs =
            saturatingAdd(params.observedAtMs, std::int64_t{routine->monitor->minimumIntervalSeconds} * 1000);
        break;
    }

    EventInput& input = change.event(EventKind::RoutineFired, kRoutineFiredSummary, nowMs);
    input.correlationId = firing.id;
    input.causationId = routine->id;
    // The result is copied before `next` and `firing` are moved. The receipt below therefore reads
    // the firing id from `result`.
    RoutineObserveResult result{next, firing, run, false};
    change.put(state.routineStates, *stateAt, std::move(next));
    // The event carries a copy of the firing taken before the firing is moved into the store.
    input.changes.push_back(EventChange{firing});
    change.append(state.routineFirings, std::move(firing));
    // Hands the run to `stageWorkflowRun` together with this same change and event input.
    stageWorkflowRun(change, input, run, *definition, nowMs);
    if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::RoutineFiring,
                                            result.firing.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    // Nothing is applied before this call. Every earlier return leaves the staged records
    // uninstalled.
    if (auto r = change.install(); !r) return fail(r.error());
    return result;
  });
}

void writeRoutineObserveResult(json::Writer& w, const RoutineObserveResult& result) {
  w.beginObject();
  w.key("state");
  records::writeRecord(w, result.state, records::AbsentKeys::Omitted);
  w.key("firing");
  records::writeRecord(w, result.firing, records::AbsentKeys::Omitted);
  w.key("workflow_run");
  records::writeRecord(w, result.workflowRun, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

}  // namespace orvex::divida
