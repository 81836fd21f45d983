// Workflow attachment revisions as clients store and read them: storing a
// revision under an idempotency key (a repeat of the key or of the stored
// revision answers the stored one as replayed, an older revision or other
// content under a stored revision is refused), and the filtered list.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kWorkflowAttachmentAddedSummary = "workflow attachment revision added";

// Attachments per workflow_attachment.list answer; there is no cursor.
inline constexpr std::uint32_t kDefaultWorkflowAttachmentPage = 100;
inline constexpr std::uint32_t kMaxWorkflowAttachmentPage = 100;

// SHA-256 (lowercase hex) of the compact text with absent keys left out:
// every field takes part, so two revisions with equal digests are equal.
std::string digestWorkflowAttachment(const WorkflowAttachment& attachment);

struct WorkflowAttachmentApplyResult {
  WorkflowAttachment attachment;
  bool replayed = false;
};

// Stores `record` under `idempotencyKey` with a receipt and one event, or
// answers the stored revision as replayed: for a key already used for this
// content (nothing changes), or for the content of the latest stored
// revision under a new key (the key's receipt is added and committed, no
// event). DurabilityUnavailable, InvalidIdempotencyKey, the record check's
// errors, UnknownWorkflowDefinition, IdempotencyConflict, CorruptStore,
// StaleWorkflowAttachmentRevision, WorkflowAttachmentRevisionConflict,
// StoreFull, the event validator's errors, OutOfMemory, or the commit's
// error. Any failure before the commit leaves the state as it was.
Result<WorkflowAttachmentApplyResult> applyWorkflowAttachment(DurableState& state, std::string_view idempotencyKey,
                                                              const WorkflowAttachment& record, std::int64_t nowMs);

// {"attachment":...,"replayed":...}, absent keys left out.
void writeWorkflowAttachmentResult(json::Writer& w, const WorkflowAttachmentApplyResult& result);

// The params of workflow_attachment.list: the protocol pair, an optional
// agent definition (id and revision together), whether only enabled
// revisions count, and how many to answer.
struct WorkflowAttachmentQuery {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::optional<std::string> agentDefinitionId;
  std::optional<std::uint64_t> agentDefinitionRevision;
  bool enabledOnly = true;
  std::uint32_t maximumRecords = kDefaultWorkflowAttachmentPage;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using Q = WorkflowAttachmentQuery;
    return records::FieldTable{
        required("protocol_major", &Q::protocolMajor),
        required("protocol_minor", &Q::protocolMinor),
        defaulted("agent_definition_id", &Q::agentDefinitionId),
        defaulted("agent_definition_revision", &Q::agentDefinitionRevision),
        defaulted("enabled_only", &Q::enabledOnly),
        defaulted("maximum_records", &Q::maximumRecords),
    };
  }
  bool operator==(const WorkflowAttachmentQuery&) const = default;
};

// maximum_records within 1..kMaxWorkflowAttachmentPage, and the agent
// definition given whole (a canonical id with a revision of at least 1) or
// not at all. The protocol pair is the caller's.
bool validateWorkflowAttachmentQuery(const WorkflowAttachmentQuery& query);

// The first maximum_records matching revisions in stored order (pointers
// into the state, valid while it is unchanged).
std::vector<const WorkflowAttachment*> listWorkflowAttachments(const StateSections& state,
                                                               const WorkflowAttachmentQuery& query);

// {"attachments":[...]}, absent keys left out.
void writeWorkflowAttachmentListResult(json::Writer& w, const std::vector<const WorkflowAttachment*>& attachments);

}  // namespace orvex::divida
