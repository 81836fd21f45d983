/*
 * Stores revisions of routine attachments behind idempotency receipts, and writes results and list
 * pages. applyRoutineAttachment validates the key and the record, then requires the referenced
 * workflow attachment revision to offer the routine trigger. It resolves the request by receipt
 * first, then by the latest stored revision, and only then appends a new revision with a disabled
 * RoutineState, a receipt and one event. Replays return the stored attachment and its state with
 * replayed set. Content is compared through the SHA-256 of the record's JSON with absent keys
 * omitted.
 */
#include "divida/orchestration/routine_attachments.h"

#include <vector>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/records/orchestration/routine_attachment_validation.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// A stored revision and its state as a replay; a revision stored without
// its state is a broken store.
Result<RoutineAttachmentApplyResult> replayOf(const StateSections& state, const RoutineAttachment* stored) {
  // A null record here means a receipt or latest lookup found no attachment it should have found.
  if (stored == nullptr) return fail(Error::CorruptStore);
  const RoutineState* routineState = findRecord<RoutineState>(state, stored->id, stored->revision);
  if (routineState == nullptr) return fail(Error::CorruptStore);
  return RoutineAttachmentApplyResult{*stored, *routineState, true};
}

template <class Record, class Keep>
void writeFiltered(json::Writer& w, std::string_view key, const std::vector<Record>& list, std::uint32_t most,
                   Keep keep) {
  w.key(key);
  w.beginArray();
  std::uint32_t written = 0;
  for (const Record& r : list) {
    // The limit is tested before the filter, so scanning stops once most matching records are
    // written; each of the three arrays is limited separately.
    if (written == most) break;
    if (!keep(r)) continue;
    records::writeRecord(w, r, records::AbsentKeys::Omitted);
    ++written;
  }
  w.endArray();
}

}  // namespace

std::string digestRoutineAttachment(const RoutineAttachment& attachment) {
  // Absent optional fields are omitted from the JSON, so leaving them unset does not enter the
  // digest.
  return sha256Hex(records::toJson(attachment, records::AbsentKeys::Omitted));
}

Result<RoutineAttachmentApplyResult> applyRoutineAttachment(DurableState& state, std::string_view idempotencyKey,
                                                            const RoutineAttachment& record, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<RoutineAttachmentApplyResult> {
    if (auto r = validateIdempotencyKey(idempotencyKey); !r) return fail(r.error());
    if (auto r = validateRoutineAttachment(record); !r) return fail(r.error());
    // The workflow attachment is checked before the receipt, so even a repeat of a stored key
    // fails if that revision cannot be found.
    const WorkflowAttachment* workflowAttachment =
        findRecord<WorkflowAttachment>(state, record.workflowAttachmentId, record.workflowAttachmentRevision);
    if (workflowAttachment == nullptr) return fail(Error::UnknownWorkflowAttachment);
    if (!offersTrigger(*workflowAttachment, WorkflowTriggerKind::RoutineAttachment)) {
      return fail(Error::WorkflowTriggerDenied);
    }
    const std::string digest = digestRoutineAttachment(record);

    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, idempotencyKey)) {
      // A key reused for another kind of request or for different content conflicts; the same key
      // with the same digest replays.
      if (receipt->kind != OrchestrationReceiptKind::RoutineAttachment || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      // A routine attachment receipt without a revision cannot name a stored revision, so it is
      // treated as a broken store.
      if (!receipt->entityRevision) return fail(Error::CorruptStore);
      return replayOf(state, findRecord<RoutineAttachment>(state, receipt->entityId, *receipt->entityRevision));
    }

    if (const RoutineAttachment* latest = findLatestRevision<RoutineAttachment>(state, record.id)) {
      // An older revision is refused and an equal one is compared by content; a greater revision
      // falls through and is stored as new.
      if (record.revision < latest->revision) return fail(Error::StaleRoutineAttachmentRevision);
      if (record.revision == latest->revision) {
        if (digestRoutineAttachment(*latest) != digest) return fail(Error::RoutineAttachmentRevisionConflict);
        // The same revision under a new key: the key is kept, so its own
        // repeat is recognised by the receipt from now on.
        auto replay = replayOf(state, latest);
        if (!replay) return replay;
        if (auto r = appendOrchestrationReceipt(change, idempotencyKey, OrchestrationReceiptKind::RoutineAttachment,
                                                record.id, record.revision, digest);
            !r) {
          return fail(r.error());
        }
        if (auto r = change.install(); !r) return fail(r.error());
        return replay;
      }
    }

    // All three sections are checked before anything is staged, because a new revision adds one
    // attachment, one state and one receipt.
    if (state.routineAttachments.size() >= kMaxRoutineAttachments || state.routineStates.size() >= kMaxRoutineStates ||
        state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }
    // A new revision never fires until it is enabled.
    RoutineState routineState;
    routineState.routineAttachmentId = record.id;
    routineState.routineAttachmentRevision = record.revision;
    routineState.enabled = false;
    routineState.generation = 1;
    routineState.updatedAtMs = nowMs;
    if (auto r = appendOrchestrationReceipt(change, idempotencyKey, OrchestrationReceiptKind::RoutineAttachment,
                                            record.id, record.revision, digest);
        !r) {
      return fail(r.error());
    }
    EventInput& input = change.event(EventKind::RoutineAttachmentChanged, kRoutineAttachmentAddedSummary, nowMs);
    input.correlationId = record.id;
    input.causationId = record.workflowAttachmentId;
    // The event carries both new records, so a reader of the event sees the attachment together
    // with its disabled state.
    input.changes.push_back(EventChange{record});
    input.changes.push_back(EventChange{routineState});
    change.append(state.routineAttachments, record);
    change.append(state.routineStates, routineState);
    if (auto r = change.install(); !r) return fail(r.error());
    // This is the one path that stores new records, which is why replayed is false only here.
    return RoutineAttachmentApplyResult{record, std::move(routineState), false};
  });
}

void writeRoutineAttachmentResult(json::Writer& w, const RoutineAttachmentApplyResult& result) {
  w.beginObject();
  w.key("attachment");
  records::writeRecord(w, result.attachment, records::AbsentKeys::Omitted);
  w.key("state");
  records::writeRecord(w, result.state, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

bool validateRoutineListQuery(const RoutineListQuery& q) {
  // The page size must be between 1 and kMaxRoutineListPage, and a filter, when given, must be a
  // UUID.
  if (q.maximumRecords < 1 || q.maximumRecords > kMaxRoutineListPage) return false;
  return !q.routineAttachmentId || isUuid(*q.routineAttachmentId);
}

void writeRoutineListResult(json::Writer& w, const StateSections& state, const RoutineListQuery& query) {
  // With no filter set, every record passes.
  const auto ofFilter = [&](std::string_view id) {
    return !query.routineAttachmentId || id == *query.routineAttachmentId;
  };
  w.beginObject();
  writeFiltered(w, "attachments", state.routineAttachments, query.maximumRecords,
                [&](const RoutineAttachment& a) { return ofFilter(a.id); });
  writeFiltered(w, "states", state.routineStates, query.maximumRecords,
                [&](const RoutineState& s) { return ofFilter(s.routineAttachmentId); });
  writeFiltered(w, "firings", state.routineFirings, query.maximumRecords,
                [&](const RoutineFiring& f) { return ofFilter(f.routineAttachmentId); });
  w.endObject();
}

}  // namespace orvex::divida
