// The delegation record: one unit of work a parent run hands to another
// agent, with the work order the destination receives (DelegationContext),
// how a join counts it, what a cancellation of the parent does to it, which
// credentials the destination uses, and the child tasks and runs that carry
// it out.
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
#include "divida/records/runs/records.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

// Completed and everything after it are terminal.
enum class DelegationState : std::uint8_t { Offered, Queued, Running, Completed, Failed, Cancelled, Expired };

// Serves a delegation's join_policy and a join's policy alike.
enum class JoinPolicy : std::uint8_t { All, Any, Quorum, FireAndForget };

enum class CancellationPolicy : std::uint8_t { Cancel, Detach, Finish };

enum class CredentialPolicy : std::uint8_t { DestinationDefault, InheritParent };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::DelegationState> {
  static constexpr std::array<std::string_view, 7> names{"offered", "queued",    "running", "completed",
                                                         "failed",  "cancelled", "expired"};
};

template <>
struct EnumNames<divida::JoinPolicy> {
  static constexpr std::array<std::string_view, 4> names{"all", "any", "quorum", "fire_and_forget"};
};

template <>
struct EnumNames<divida::CancellationPolicy> {
  static constexpr std::array<std::string_view, 3> names{"cancel", "detach", "finish"};
};

template <>
struct EnumNames<divida::CredentialPolicy> {
  static constexpr std::array<std::string_view, 2> names{"destination_default", "inherit_parent"};
};

}  // namespace orvex::records

namespace orvex::divida {

// Defaults a reader gives to absent keys.
inline constexpr std::uint32_t kDefaultDelegationDepth = 1;
inline constexpr std::uint32_t kDefaultSpecialistConcurrencyLimit = 4;

// The work order handed to the destination. The digest arrives with the
// request that creates the delegation and is stored as given.
struct DelegationContext {
  std::string objective;
  std::vector<std::string> acceptanceCriteria;
  std::vector<std::string> selectedMessageIds;
  std::vector<std::string> artifactIds;
  std::optional<std::string> repositoryOrWorkspaceId;
  std::optional<std::string> parentSummary;
  std::vector<std::string> constraints;
  std::optional<std::string> requestedOutputContract;
  std::string digest;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using C = DelegationContext;
    return records::FieldTable{
        required("objective", &C::objective),
        defaulted("acceptance_criteria", &C::acceptanceCriteria),
        defaulted("selected_message_ids", &C::selectedMessageIds),
        defaulted("artifact_ids", &C::artifactIds),
        defaulted("repository_or_workspace_id", &C::repositoryOrWorkspaceId),
        defaulted("parent_summary", &C::parentSummary),
        defaulted("constraints", &C::constraints),
        defaulted("requested_output_contract", &C::requestedOutputContract),
        required("digest", &C::digest),
    };
  }
  bool operator==(const DelegationContext&) const = default;
};

// source_agent_id and parent_credential_binding_id are always set in a
// stored delegation, yet a reader takes them as optional: the integrity
// pass, not the reader, refuses a delegation without them.
struct Delegation {
  std::string id;
  std::string sourceRoomId;
  std::string sourceThreadId;
  std::string destinationRoomId;
  std::string destinationThreadId;
  std::optional<std::string> sourceAgentId;
  std::string destinationAgentId;
  std::optional<std::string> parentTaskId;
  std::string parentRunId;
  std::uint64_t parentRunGeneration = 0;
  std::uint32_t depth = kDefaultDelegationDepth;
  std::vector<std::string> ancestorAgentIds;
  std::optional<std::string> parentCredentialBindingId;
  std::optional<std::string> authorityAttachmentId;
  std::optional<std::uint64_t> authorityAttachmentRevision;
  std::uint32_t specialistConcurrencyLimit = kDefaultSpecialistConcurrencyLimit;
  std::vector<std::string> childTaskIds;
  std::vector<std::string> childRunIds;
  std::optional<std::string> workflowRunId;
  std::optional<std::string> workflowStepId;
  DelegationContext context;
  JoinPolicy joinPolicy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  CancellationPolicy cancellationPolicy = CancellationPolicy::Cancel;
  CredentialPolicy credentialPolicy = CredentialPolicy::DestinationDefault;
  CredentialProfileSnapshot destinationCredentialDefault;
  std::optional<std::int64_t> deadlineMs;
  DelegationState state = DelegationState::Offered;
  std::int64_t createdAtMs = 0;
  std::optional<std::int64_t> completedAtMs;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using D = Delegation;
    return records::FieldTable{
        required("id", &D::id),
        required("source_room_id", &D::sourceRoomId),
        required("source_thread_id", &D::sourceThreadId),
        required("destination_room_id", &D::destinationRoomId),
        required("destination_thread_id", &D::destinationThreadId),
        defaulted("source_agent_id", &D::sourceAgentId),
        required("destination_agent_id", &D::destinationAgentId),
        defaulted("parent_task_id", &D::parentTaskId),
        required("parent_run_id", &D::parentRunId),
        required("parent_run_generation", &D::parentRunGeneration),
        defaulted("depth", &D::depth),
        defaulted("ancestor_agent_ids", &D::ancestorAgentIds),
        defaulted("parent_credential_binding_id", &D::parentCredentialBindingId),
        defaulted("authority_attachment_id", &D::authorityAttachmentId),
        defaulted("authority_attachment_revision", &D::authorityAttachmentRevision),
        defaulted("specialist_concurrency_limit", &D::specialistConcurrencyLimit),
        defaulted("child_task_ids", &D::childTaskIds),
        defaulted("child_run_ids", &D::childRunIds),
        defaulted("workflow_run_id", &D::workflowRunId),
        defaulted("workflow_step_id", &D::workflowStepId),
        required("context", &D::context),
        required("join_policy", &D::joinPolicy),
        defaulted("quorum_required", &D::quorumRequired),
        required("cancellation_policy", &D::cancellationPolicy),
        defaulted("credential_policy", &D::credentialPolicy),
        required("destination_credential_default", &D::destinationCredentialDefault),
        defaulted("deadline_ms", &D::deadlineMs),
        required("state", &D::state),
        required("created_at_ms", &D::createdAtMs),
        defaulted("completed_at_ms", &D::completedAtMs),
    };
  }
  bool operator==(const Delegation&) const = default;
};

}  // namespace orvex::divida
