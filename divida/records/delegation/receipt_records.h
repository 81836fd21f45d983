// Orchestration receipts: proof that one idempotency key already produced
// one side effect, so that a repeated call replays the outcome instead of
// acting twice. A workflow_propose call's receipt also carries the proposal
// that ties the approval, the workflow run and the proposing run together.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// A stored receipt keeps its kind in this many bits.
inline constexpr std::size_t kReceiptKindBits = 4;

// Which side effect a receipt records. Declaration order is stored.
enum class OrchestrationReceiptKind : std::uint8_t {
  WorkflowAttachment,
  WorkflowProposal,
  WorkflowStart,
  RoutineAttachment,
  RoutineState,
  RoutineFiring,
  RoutineCatchUp,
  Delegation,
  DelegationChildren,
  DelegationJoin,
  OrchestrationHumanInput,
  OrchestrationArtifact,
  OrchestrationCheckpoint,
};

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::OrchestrationReceiptKind> {
  static constexpr std::array<std::string_view, 13> names{
      "workflow_attachment", "workflow_proposal", "workflow_start",
      "routine_attachment", "routine_state", "routine_firing",
      "routine_catch_up", "delegation", "delegation_children",
      "delegation_join", "orchestration_human_input", "orchestration_artifact",
      "orchestration_checkpoint"};
  static_assert(names.size() <= (std::size_t{1} << divida::kReceiptKindBits),
                "a receipt kind must fit its stored bits");
};

}  // namespace orvex::records

namespace orvex::divida {

// A proposed workflow invocation awaiting a person's approval. proposal_id
// is the approval's id; the times are the approval's.
struct WorkflowProposal {
  std::string proposalId;
  std::string workflowRunId;
  std::string parentRunId;
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::int64_t requestedAtMs = 0;
  std::int64_t expiresAtMs = 0;

  static constexpr auto fields() {
    using records::required;
    using P = WorkflowProposal;
    return records::FieldTable{
        required("proposal_id", &P::proposalId),
        required("workflow_run_id", &P::workflowRunId),
        required("parent_run_id", &P::parentRunId),
        required("attachment_id", &P::attachmentId),
        required("attachment_revision", &P::attachmentRevision),
        required("requested_at_ms", &P::requestedAtMs),
        required("expires_at_ms", &P::expiresAtMs),
    };
  }
  bool operator==(const WorkflowProposal&) const = default;
};

// Only the revision-carrying kinds have entity_revision, and only
// workflow_proposal receipts carry the proposal.
struct OrchestrationReceipt {
  std::string key;
  OrchestrationReceiptKind kind = OrchestrationReceiptKind::WorkflowAttachment;
  std::string entityId;
  std::optional<std::uint64_t> entityRevision;
  std::string requestDigest;
  std::optional<WorkflowProposal> workflowProposalReceipt;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using R = OrchestrationReceipt;
    return records::FieldTable{
        required("key", &R::key),
        required("kind", &R::kind),
        required("entity_id", &R::entityId),
        defaulted("entity_revision", &R::entityRevision),
        required("request_digest", &R::requestDigest),
        defaulted("workflow_proposal_receipt", &R::workflowProposalReceipt),
    };
  }
  bool operator==(const OrchestrationReceipt&) const = default;
};

}  // namespace orvex::divida
