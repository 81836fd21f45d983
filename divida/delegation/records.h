// Record types owned by delegations, human input and orchestration tools.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order; member initialisers are the
// values a reader gives to an absent Defaulted key.
//
// Types whose field table is still empty are not yet stored by any
// handler: their sections are written as empty lists until the owning
// subsystem gives them their full form.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// Which side effect a receipt records. Declaration order is stored; a
// receipt keeps its kind in 4 bits, so there are at most 16 kinds.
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
  static_assert(names.size() <= 16, "a receipt kind is kept in 4 bits");
};

}  // namespace orvex::records

namespace orvex::divida {

struct Delegation {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Delegation&) const = default;
};

struct DelegationJoin {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const DelegationJoin&) const = default;
};

struct HumanInputRequest {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const HumanInputRequest&) const = default;
};

struct WorkflowProposal {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const WorkflowProposal&) const = default;
};

// Proof that one idempotency key already produced one side effect: a
// repeated call with the key replays the outcome instead of acting twice.
// Only workflow_proposal receipts carry the proposal.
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
    return std::tuple{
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
