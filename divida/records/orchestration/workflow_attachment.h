// WorkflowAttachment: offers one workflow definition revision to one agent
// definition revision, with who may start it, under which trigger kinds,
// the input schema shown to callers, policy references, run limits and the
// agents and rooms that delegations under it may reach. Revisioned: a
// stored (id, revision) never changes.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/records/fields.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/runs/invocation_authority.h"

namespace orvex::divida {

// Why a workflow start happens. Declaration order is stored.
enum class WorkflowTriggerKind : std::uint8_t { Manual, MessageIntent, DelegatedRequest, RoutineAttachment, Api };

}  // namespace orvex::divida

namespace orvex::records {
template <>
struct EnumNames<divida::WorkflowTriggerKind> {
  static constexpr std::array<std::string_view, 5> names{"manual", "message_intent", "delegated_request",
                                                         "routine_attachment", "api"};
};
}  // namespace orvex::records

namespace orvex::divida {

// What a reader gives to an attachment stored without its delegation
// limits; its specialist concurrency is the delegation's default
// (kDefaultSpecialistConcurrencyLimit), since a delegation carries its
// attachment's.
inline constexpr std::uint32_t kDefaultMaximumDelegationDepth = 1;
inline constexpr std::uint32_t kDefaultMaximumDelegationFanOut = 4;

// The schema and its digest are opaque texts kept as the client gave them.
struct WorkflowAttachment {
  std::string id;
  std::uint64_t revision = 0;
  std::string agentDefinitionId;
  std::uint64_t agentDefinitionRevision = 0;
  std::string workflowDefinitionId;
  std::uint64_t workflowDefinitionRevision = 0;
  std::string displayName;
  std::string intentDescription;
  std::vector<WorkflowTriggerKind> triggerKinds;
  InvocationAuthority invocationAuthority = InvocationAuthority::UserOnly;
  std::string inputSchemaJson;
  std::string inputSchemaDigest;
  std::optional<std::string> credentialPolicyId;
  std::optional<std::string> placementPolicyId;
  std::optional<std::string> workspacePolicyId;
  std::optional<std::string> budgetPolicyId;
  std::uint32_t maximumConcurrentInvocations = 0;
  std::uint32_t timeoutSeconds = 0;
  std::vector<std::string> allowedDelegateAgentIds;
  std::vector<std::string> allowedDestinationRoomIds;
  bool allowParentCredentialInheritance = false;
  std::uint32_t maximumDelegationDepth = kDefaultMaximumDelegationDepth;
  std::uint32_t maximumDelegationFanOut = kDefaultMaximumDelegationFanOut;
  std::uint32_t maximumSpecialistConcurrency = kDefaultSpecialistConcurrencyLimit;
  bool enabled = false;
  std::int64_t createdAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = WorkflowAttachment;
    return records::FieldTable{
        required("id", &A::id),
        required("revision", &A::revision),
        required("agent_definition_id", &A::agentDefinitionId),
        required("agent_definition_revision", &A::agentDefinitionRevision),
        required("workflow_definition_id", &A::workflowDefinitionId),
        required("workflow_definition_revision", &A::workflowDefinitionRevision),
        required("display_name", &A::displayName),
        required("intent_description", &A::intentDescription),
        required("trigger_kinds", &A::triggerKinds),
        required("invocation_authority", &A::invocationAuthority),
        required("input_schema_json", &A::inputSchemaJson),
        required("input_schema_digest", &A::inputSchemaDigest),
        defaulted("credential_policy_id", &A::credentialPolicyId),
        defaulted("placement_policy_id", &A::placementPolicyId),
        defaulted("workspace_policy_id", &A::workspacePolicyId),
        defaulted("budget_policy_id", &A::budgetPolicyId),
        required("maximum_concurrent_invocations", &A::maximumConcurrentInvocations),
        required("timeout_seconds", &A::timeoutSeconds),
        defaulted("allowed_delegate_agent_ids", &A::allowedDelegateAgentIds),
        defaulted("allowed_destination_room_ids", &A::allowedDestinationRoomIds),
        defaulted("allow_parent_credential_inheritance", &A::allowParentCredentialInheritance),
        defaulted("maximum_delegation_depth", &A::maximumDelegationDepth),
        defaulted("maximum_delegation_fan_out", &A::maximumDelegationFanOut),
        defaulted("maximum_specialist_concurrency", &A::maximumSpecialistConcurrency),
        required("enabled", &A::enabled),
        required("created_at_ms", &A::createdAtMs),
    };
  }
  bool operator==(const WorkflowAttachment&) const = default;
};

// Whether the attachment offers its workflow to starts of `kind`.
inline bool offersTrigger(const WorkflowAttachment& a, WorkflowTriggerKind kind) {
  return std::find(a.triggerKinds.begin(), a.triggerKinds.end(), kind) != a.triggerKinds.end();
}

}  // namespace orvex::divida
