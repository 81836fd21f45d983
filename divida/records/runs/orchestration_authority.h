// What a run may orchestrate (OrchestrationAuthority) and the credential
// profile snapshots inside it, which delegation records carry too.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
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
#include <vector>

#include "common/records/fields.h"
#include "divida/records/runs/invocation_authority.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place
// of its word.
enum class ProviderKind : std::uint8_t { AwsBedrock, Anthropic, OpenaiCompatible, Unspecified };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::ProviderKind> {
  static constexpr std::array<std::string_view, 4> names{"aws_bedrock", "anthropic",
                                                         "openai_compatible", "unspecified"};
};

}  // namespace orvex::records

namespace orvex::divida {

// Defaults a reader gives to absent keys.
inline constexpr std::uint32_t kOrchestrationAuthoritySchemaVersion = 1;
inline constexpr std::uint32_t kDefaultMaximumContextReferences = 64;

// A credential profile frozen as it stood for one agent definition revision.
// Absent alias, identifier and region are distinct from empty ones.
struct CredentialProfileSnapshot {
  std::uint64_t agentDefinitionRevision = 0;
  std::string credentialProfileId;
  std::uint64_t credentialProfileRevision = 0;
  std::optional<std::string> accountAlias;
  std::optional<std::string> accountIdentifier;
  ProviderKind providerKind = ProviderKind::Unspecified;
  std::optional<std::string> region;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = CredentialProfileSnapshot;
    return records::FieldTable{
        required("agent_definition_revision", &S::agentDefinitionRevision),
        required("credential_profile_id", &S::credentialProfileId),
        required("credential_profile_revision", &S::credentialProfileRevision),
        defaulted("account_alias", &S::accountAlias),
        defaulted("account_identifier", &S::accountIdentifier),
        required("provider_kind", &S::providerKind),
        defaulted("region", &S::region),
    };
  }
  bool operator==(const CredentialProfileSnapshot&) const = default;
};

// One flag per orchestration tool: true lets the run's agent call it.
struct OrchestrationPermissions {
  bool workflowCatalog = false;
  bool workflowPropose = false;
  bool workflowStart = false;
  bool delegateToAgent = false;
  bool awaitDelegations = false;
  bool requestHumanInput = false;
  bool publishArtifact = false;
  bool reportCheckpoint = false;

  static constexpr auto fields() {
    using records::defaulted;
    using P = OrchestrationPermissions;
    return records::FieldTable{
        defaulted("workflow_catalog", &P::workflowCatalog),
        defaulted("workflow_propose", &P::workflowPropose),
        defaulted("workflow_start", &P::workflowStart),
        defaulted("delegate_to_agent", &P::delegateToAgent),
        defaulted("await_delegations", &P::awaitDelegations),
        defaulted("request_human_input", &P::requestHumanInput),
        defaulted("publish_artifact", &P::publishArtifact),
        defaulted("report_checkpoint", &P::reportCheckpoint),
    };
  }
  bool operator==(const OrchestrationPermissions&) const = default;
};

// The right to use one revision of a workflow attachment.
struct WorkflowGrant {
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  InvocationAuthority authority = InvocationAuthority::UserOnly;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("attachment_id", &WorkflowGrant::attachmentId),
        required("attachment_revision", &WorkflowGrant::attachmentRevision),
        required("authority", &WorkflowGrant::authority),
    };
  }
  bool operator==(const WorkflowGrant&) const = default;
};

// The right to delegate to one agent in one room, with the credential
// profile the delegated work uses unless the parent's is inherited.
struct DelegationGrant {
  std::string destinationAgentId;
  std::string destinationRoomId;
  CredentialProfileSnapshot credentialDefault;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("destination_agent_id", &DelegationGrant::destinationAgentId),
        required("destination_room_id", &DelegationGrant::destinationRoomId),
        required("credential_default", &DelegationGrant::credentialDefault),
    };
  }
  bool operator==(const DelegationGrant&) const = default;
};

// What a run may orchestrate. A run without authority holds none at all,
// never an empty one.
struct OrchestrationAuthority {
  std::uint32_t schemaVersion = kOrchestrationAuthoritySchemaVersion;
  std::string agentDefinitionId;
  std::uint64_t agentDefinitionRevision = 0;
  std::string policyDigest;
  OrchestrationPermissions permissions;
  std::vector<WorkflowGrant> workflowGrants;
  std::vector<DelegationGrant> delegationGrants;
  std::vector<std::string> readableArtifactIds;
  bool allowParentCredentialInheritance = false;
  std::uint32_t maximumContextReferences = kDefaultMaximumContextReferences;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = OrchestrationAuthority;
    return records::FieldTable{
        defaulted("schema_version", &A::schemaVersion),
        required("agent_definition_id", &A::agentDefinitionId),
        required("agent_definition_revision", &A::agentDefinitionRevision),
        required("policy_digest", &A::policyDigest),
        required("permissions", &A::permissions),
        defaulted("workflow_grants", &A::workflowGrants),
        defaulted("delegation_grants", &A::delegationGrants),
        defaulted("readable_artifact_ids", &A::readableArtifactIds),
        defaulted("allow_parent_credential_inheritance", &A::allowParentCredentialInheritance),
        defaulted("maximum_context_references", &A::maximumContextReferences),
    };
  }
  bool operator==(const OrchestrationAuthority&) const = default;
};

}  // namespace orvex::divida
