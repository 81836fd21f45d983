// Record types owned by tasks, runs, approvals, artifacts and events, with
// the objects a run carries: its computer, its orchestration authority and
// the credential profile snapshots inside that authority.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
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
#include <vector>

#include "common/records/fields.h"
#include "divida/orchestration/invocation_authority.h"

namespace orvex::divida {

// Enumerations. Their declaration order is part of the stored format: a
// reader accepts a member's index in place of its word.

// Also the last outcome of a trigger.
enum class TaskState : std::uint8_t { Pending, Admitted, Active, Waiting, Succeeded, Failed, Cancelled };

// Succeeded and everything after it are terminal.
enum class RunState : std::uint8_t {
  Queued,
  Admitted,
  Starting,
  Working,
  WaitingForUser,
  WaitingForApproval,
  WaitingOnDelegation,
  Cancelling,
  Reconciling,
  Paused,
  Succeeded,
  Failed,
  Cancelled,
  Interrupted,
  TimedOut,
  Rejected,
  Lost,
};

enum class ComputerKind : std::uint8_t { Local, RemoteHost };

// What a continuation run continues; a run that continues nothing has none.
enum class ContinuationKind : std::uint8_t { DelegationJoin, HumanInput };

enum class ProviderKind : std::uint8_t { AwsBedrock, Anthropic, OpenaiCompatible, Unspecified };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::TaskState> {
  static constexpr std::array<std::string_view, 7> names{
      "pending", "admitted", "active", "waiting", "succeeded", "failed", "cancelled"};
};

template <>
struct EnumNames<divida::RunState> {
  static constexpr std::array<std::string_view, 17> names{
      "queued", "admitted", "starting", "working", "waiting_for_user",
      "waiting_for_approval", "waiting_on_delegation", "cancelling", "reconciling",
      "paused", "succeeded", "failed", "cancelled", "interrupted", "timed_out",
      "rejected", "lost"};
};

template <>
struct EnumNames<divida::ComputerKind> {
  static constexpr std::array<std::string_view, 2> names{"local", "remote_host"};
};

template <>
struct EnumNames<divida::ContinuationKind> {
  static constexpr std::array<std::string_view, 2> names{"delegation_join", "human_input"};
};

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
inline constexpr std::uint64_t kDefaultRunGeneration = 1;

struct Event {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Event&) const = default;
};

struct Approval {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Approval&) const = default;
};

struct Artifact {
  static constexpr auto fields() { return std::tuple<>(); }
  bool operator==(const Artifact&) const = default;
};

// Where a run's agent works: this machine, or the remote host named by id.
// The reader does not relate remoteHostId to kind; validation does.
struct Computer {
  ComputerKind kind = ComputerKind::Local;
  std::optional<std::string> remoteHostId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return std::tuple{
        required("kind", &Computer::kind),
        defaulted("remote_host_id", &Computer::remoteHostId),
    };
  }
  bool operator==(const Computer&) const = default;
};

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
    return std::tuple{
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
    return std::tuple{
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
    return std::tuple{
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
    return std::tuple{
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
    return std::tuple{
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

// A unit of work handed to the daemon; its runs are the attempts at it.
struct Task {
  std::string id;
  std::string workspaceId;
  TaskState state = TaskState::Pending;
  std::string latestRunId;
  std::int64_t createdAtMs = 0;
  std::int64_t admittedAtMs = 0;
  std::optional<std::int64_t> completedAtMs;
  std::optional<std::string> resultSummary;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return std::tuple{
        required("id", &Task::id),
        required("workspace_id", &Task::workspaceId),
        required("state", &Task::state),
        required("latest_run_id", &Task::latestRunId),
        required("created_at_ms", &Task::createdAtMs),
        required("admitted_at_ms", &Task::admittedAtMs),
        defaulted("completed_at_ms", &Task::completedAtMs),
        defaulted("result_summary", &Task::resultSummary),
    };
  }
  bool operator==(const Task&) const = default;
};

// One attempt of a task. generation is the only field whose reader default
// is not null: a stored run without it is generation 1.
struct Run {
  std::string id;
  std::string taskId;
  std::string workspaceId;
  std::uint32_t attempt = 0;
  std::uint64_t generation = kDefaultRunGeneration;
  RunState state = RunState::Queued;
  Computer computer;
  std::string environmentId;
  std::uint64_t environmentGeneration = 0;
  std::optional<std::string> parentRunId;
  std::optional<std::string> triggerId;
  std::optional<std::string> crewId;
  std::optional<std::string> workflowRunId;
  std::optional<OrchestrationAuthority> orchestrationAuthority;
  std::optional<ContinuationKind> continuationKind;
  std::optional<std::string> continuationId;
  std::optional<std::string> continuationOfRunId;
  std::optional<std::string> continuationInputSummary;
  std::optional<std::string> credentialBindingId;
  std::optional<std::string> zuzaSessionId;
  std::int64_t createdAtMs = 0;
  std::optional<std::int64_t> startedAtMs;
  std::int64_t lastActivityAtMs = 0;
  std::optional<std::int64_t> finishedAtMs;
  std::optional<std::string> resultSummary;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return std::tuple{
        required("id", &Run::id),
        required("task_id", &Run::taskId),
        required("workspace_id", &Run::workspaceId),
        required("attempt", &Run::attempt),
        defaulted("generation", &Run::generation),
        required("state", &Run::state),
        required("computer", &Run::computer),
        required("environment_id", &Run::environmentId),
        required("environment_generation", &Run::environmentGeneration),
        defaulted("parent_run_id", &Run::parentRunId),
        defaulted("trigger_id", &Run::triggerId),
        defaulted("crew_id", &Run::crewId),
        defaulted("workflow_run_id", &Run::workflowRunId),
        defaulted("orchestration_authority", &Run::orchestrationAuthority),
        defaulted("continuation_kind", &Run::continuationKind),
        defaulted("continuation_id", &Run::continuationId),
        defaulted("continuation_of_run_id", &Run::continuationOfRunId),
        defaulted("continuation_input_summary", &Run::continuationInputSummary),
        defaulted("credential_binding_id", &Run::credentialBindingId),
        defaulted("zuza_session_id", &Run::zuzaSessionId),
        required("created_at_ms", &Run::createdAtMs),
        defaulted("started_at_ms", &Run::startedAtMs),
        required("last_activity_at_ms", &Run::lastActivityAtMs),
        defaulted("finished_at_ms", &Run::finishedAtMs),
        defaulted("result_summary", &Run::resultSummary),
    };
  }
  bool operator==(const Run&) const = default;
};

// The replay record of one accepted task.submit or task.retry, found by the
// request's idempotency key. A retry's entry holds no event.
struct TaskAdmission {
  std::string key;
  std::string taskId;
  std::string runId;
  std::optional<Event> admissionEvent;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return std::tuple{
        required("key", &TaskAdmission::key),
        required("task_id", &TaskAdmission::taskId),
        required("run_id", &TaskAdmission::runId),
        defaulted("admission_event", &TaskAdmission::admissionEvent),
    };
  }
  bool operator==(const TaskAdmission&) const = default;
};

}  // namespace orvex::divida
