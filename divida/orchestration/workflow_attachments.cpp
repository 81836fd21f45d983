/*
 * Stores workflow attachment revisions idempotently and serves filtered, paged lists of them.
 * `applyWorkflowAttachment` runs inside one state change: it validates the key and record and
 * checks that the referenced definition revision exists. It then takes one of three paths: a
 * replay through an existing receipt with a matching digest, a new receipt for a repeat of the
 * latest revision, or a new revision appended with its receipt and an event. The request digest is
 * the SHA-256 hex of the record's JSON with absent keys omitted, so a receipt compares whole
 * records. Listing walks attachments in stored order and stops once the page is full.
 */
#include "divida/orchestration/workflow_attachments.h"

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/replayable_result.h"
#include "divida/records/orchestration/workflow_attachment_validation.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// A SHA-256 digest in hex is 64 characters; a stored receipt digest of any other length is treated
// as a conflict.
inline constexpr std::size_t kRequestDigestBytes = 64;

// The stored revision with the highest number among those of `id`.
const WorkflowAttachment* latestRevisionOf(const StateSections& state, std::string_view id) {
  const WorkflowAttachment* latest = nullptr;
  for (const WorkflowAttachment& stored : state.workflowAttachments) {
    // Strict `>` keeps the first stored entry when two share a revision.
    if (stored.id == id && (latest == nullptr || stored.revision > latest->revision)) latest = &stored;
  }
  return latest;
}

}  // namespace

std::string digestWorkflowAttachment(const WorkflowAttachment& attachment) {
  return sha256Hex(records::toJson(attachment, records::AbsentKeys::Omitted));
}

Result<WorkflowAttachmentApplyResult> applyWorkflowAttachment(DurableState& state, std::string_view idempotencyKey,
                                                              const WorkflowAttachment& record, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<WorkflowAttachmentApplyResult> {
    // Validation comes before the receipt lookup, so a malformed request is refused even under a
    // key already used.
    if (auto r = validateIdempotencyKey(idempotencyKey); !r) return fail(r.error());
    if (auto r = validateWorkflowAttachment(record); !r) return fail(r.error());
    if (findRecord<WorkflowDefinition>(state, record.workflowDefinitionId, record.workflowDefinitionRevision) ==
        nullptr) {
      return fail(Error::UnknownWorkflowDefinition);
    }
    const std::string digest = digestWorkflowAttachment(record);

    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, idempotencyKey)) {
      // A reused key must carry the same receipt kind and the same record digest, otherwise it
      // belongs to a different request.
      if (receipt->kind != OrchestrationReceiptKind::WorkflowAttachment ||
          receipt->requestDigest.size() != kRequestDigestBytes || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const WorkflowAttachment* stored = findRecord<WorkflowAttachment>(
          state, receipt->entityId, receipt->entityRevision.value_or(0));
      // The lookup uses revision 0 when the receipt has none, but a missing revision is still
      // reported as CorruptStore.
      if (stored == nullptr || !receipt->entityRevision) return fail(Error::CorruptStore);
      return WorkflowAttachmentApplyResult{*stored, true};
    }

    if (const WorkflowAttachment* latest = latestRevisionOf(state, record.id)) {
      // Only the newest stored revision matters: an older number is stale, an equal one must match
      // it field for field.
      if (record.revision < latest->revision) return fail(Error::StaleWorkflowAttachmentRevision);
      if (record.revision == latest->revision) {
        if (!(*latest == record)) return fail(Error::WorkflowAttachmentRevisionConflict);
        // The same revision under a new key: the key is kept, so its own
        // repeat is recognised by the receipt from now on.
        WorkflowAttachmentApplyResult replay{*latest, true};
        if (auto r = appendOrchestrationReceipt(change, idempotencyKey, OrchestrationReceiptKind::WorkflowAttachment,
                                                record.id, record.revision, digest);
            !r) {
          return fail(r.error());
        }
        if (auto r = change.install(); !r) return fail(r.error());
        return replay;
      }
    }

    // The capacity check sits only on the path that adds a record, so replays still succeed on a
    // full store.
    if (state.workflowAttachments.size() >= kMaxWorkflowAttachments) return fail(Error::StoreFull);
    if (auto r = appendOrchestrationReceipt(change, idempotencyKey, OrchestrationReceiptKind::WorkflowAttachment,
                                            record.id, record.revision, digest);
        !r) {
      return fail(r.error());
    }
    EventInput& input = change.event(EventKind::WorkflowAttachmentChanged, kWorkflowAttachmentAddedSummary, nowMs);
    input.correlationId = record.id;
    // The event links the attachment as correlation and its workflow definition as cause.
    input.causationId = record.workflowDefinitionId;
    input.changes.push_back(EventChange{record});
    change.append(state.workflowAttachments, record);
    if (auto r = change.install(); !r) return fail(r.error());
    return WorkflowAttachmentApplyResult{record, false};
  });
}

void writeWorkflowAttachmentResult(json::Writer& w, const WorkflowAttachmentApplyResult& result) {
  writeReplayableResult(w, "attachment", result.attachment, result.replayed);
}

bool validateWorkflowAttachmentQuery(const WorkflowAttachmentQuery& q) {
  // The page size must lie in [1, kMaxWorkflowAttachmentPage].
  if (q.maximumRecords < 1 || q.maximumRecords > kMaxWorkflowAttachmentPage) return false;
  // The agent definition filter needs both id and revision or neither.
  if (q.agentDefinitionId.has_value() != q.agentDefinitionRevision.has_value()) return false;
  if (q.agentDefinitionId && !isUuid(*q.agentDefinitionId)) return false;
  return !q.agentDefinitionRevision || *q.agentDefinitionRevision >= 1;
}

std::vector<const WorkflowAttachment*> listWorkflowAttachments(const StateSections& state,
                                                               const WorkflowAttachmentQuery& query) {
  std::vector<const WorkflowAttachment*> out;
  for (const WorkflowAttachment& a : state.workflowAttachments) {
    // The result is the first matches in stored order; nothing marks where a following page would
    // start.
    if (out.size() >= query.maximumRecords) break;
    if (query.enabledOnly && !a.enabled) continue;
    // Dereferencing the revision relies on the query having passed
    // validateWorkflowAttachmentQuery, which requires it whenever the id is set.
    if (query.agentDefinitionId &&
        (a.agentDefinitionId != *query.agentDefinitionId || a.agentDefinitionRevision != *query.agentDefinitionRevision)) {
      continue;
    }
    out.push_back(&a);
  }
  return out;
}

void writeWorkflowAttachmentListResult(json::Writer& w, const std::vector<const WorkflowAttachment*>& attachments) {
  w.beginObject();
  w.key("attachments");
  w.beginArray();
  for (const WorkflowAttachment* a : attachments) records::writeRecord(w, *a, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

}  // namespace orvex::divida
