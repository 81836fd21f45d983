// Workflow records: the revisioned definition (a graph of steps), its runs
// and the step runs inside each run.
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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/records/fields.h"
#include "divida/records/delegation/delegation_records.h"  // JoinPolicy, owned by delegations

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

enum class StepKind : std::uint8_t { Task, RunAgent, DelegateToAgent, Approval, Monitor, WaitForEvent };

// Succeeded and everything after it are terminal.
enum class WorkflowRunState : std::uint8_t {
  Queued,
  Running,
  WaitingForApproval,
  WaitingOnDelegation,
  Succeeded,
  Failed,
  Cancelled,
};

// Succeeded and everything after it end a step; Succeeded and Skipped meet
// a dependency.
enum class StepRunState : std::uint8_t {
  Blocked,
  Runnable,
  Queued,
  Running,
  Waiting,
  Succeeded,
  Failed,
  Cancelled,
  Skipped,
};

constexpr bool isTerminalWorkflowRunState(WorkflowRunState state) { return state >= WorkflowRunState::Succeeded; }
constexpr bool isEndedStepRunState(StepRunState state) { return state >= StepRunState::Succeeded; }

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::StepKind> {
  static constexpr std::array<std::string_view, 6> names{"task",     "run_agent", "delegate_to_agent",
                                                         "approval", "monitor",   "wait_for_event"};
};

template <>
struct EnumNames<divida::WorkflowRunState> {
  static constexpr std::array<std::string_view, 7> names{
      "queued", "running", "waiting_for_approval", "waiting_on_delegation", "succeeded", "failed", "cancelled"};
};

template <>
struct EnumNames<divida::StepRunState> {
  static constexpr std::array<std::string_view, 9> names{
      "blocked", "runnable", "queued", "running", "waiting", "succeeded", "failed", "cancelled", "skipped"};
};

}  // namespace orvex::records

namespace orvex::divida {

// One step of a definition. Which optional fields a kind needs (a task's
// workspace and request, a delegation's destination and join policy) is the
// validator's business; the reader takes any combination. quorumRequired is
// 0 when absent and always written.
struct WorkflowStep {
  std::string id;
  StepKind kind = StepKind::Task;
  std::optional<std::string> workspaceId;
  std::vector<std::string> dependsOn;
  std::string title;
  std::optional<std::string> request;
  std::uint32_t maximumAttempts = 0;
  std::optional<std::string> destinationAgentId;
  std::optional<std::string> destinationRoomId;
  std::optional<JoinPolicy> joinPolicy;
  std::uint32_t quorumRequired = 0;
  std::optional<std::string> credentialPolicyId;
  std::optional<std::string> placementPolicyId;
  std::optional<std::string> workspacePolicyId;
  std::optional<std::uint32_t> timeoutSeconds;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = WorkflowStep;
    return records::FieldTable{
        required("id", &S::id),
        required("kind", &S::kind),
        defaulted("workspace_id", &S::workspaceId),
        required("depends_on", &S::dependsOn),
        required("title", &S::title),
        defaulted("request", &S::request),
        required("maximum_attempts", &S::maximumAttempts),
        defaulted("destination_agent_id", &S::destinationAgentId),
        defaulted("destination_room_id", &S::destinationRoomId),
        defaulted("join_policy", &S::joinPolicy),
        defaulted("quorum_required", &S::quorumRequired),
        defaulted("credential_policy_id", &S::credentialPolicyId),
        defaulted("placement_policy_id", &S::placementPolicyId),
        defaulted("workspace_policy_id", &S::workspacePolicyId),
        defaulted("timeout_seconds", &S::timeoutSeconds),
    };
  }
  bool operator==(const WorkflowStep&) const = default;
};

// One revision of a workflow, named by (id, revision); a stored revision
// never changes. The steps stand in a topological order.
struct WorkflowDefinition {
  std::string id;
  std::uint64_t revision = 0;
  std::string name;
  std::optional<std::string> crewId;
  std::vector<WorkflowStep> steps;
  std::uint32_t maximumConcurrentRuns = 0;
  std::uint32_t timeoutSeconds = 0;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using D = WorkflowDefinition;
    return records::FieldTable{
        required("id", &D::id),
        required("revision", &D::revision),
        required("name", &D::name),
        defaulted("crew_id", &D::crewId),
        required("steps", &D::steps),
        required("maximum_concurrent_runs", &D::maximumConcurrentRuns),
        required("timeout_seconds", &D::timeoutSeconds),
        required("updated_at_ms", &D::updatedAtMs),
    };
  }
  bool operator==(const WorkflowDefinition&) const = default;
};

// One execution of a definition revision: who started it and through which
// attachment, the current steps and the tasks produced. terminalOutcome is
// free text, not an enumeration.
struct WorkflowRun {
  std::string id;
  std::string definitionId;
  std::uint64_t definitionRevision = 0;
  WorkflowRunState state = WorkflowRunState::Queued;
  std::vector<std::string> currentStepIds;
  std::vector<std::string> taskIds;
  std::int64_t createdAtMs = 0;
  std::optional<std::int64_t> finishedAtMs;
  std::optional<std::string> attachmentId;
  std::optional<std::uint64_t> attachmentRevision;
  std::optional<std::string> invokingActorId;
  std::optional<std::string> invokingRunId;
  std::optional<std::string> inputDigest;
  std::optional<std::string> terminalOutcome;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using R = WorkflowRun;
    return records::FieldTable{
        required("id", &R::id),
        required("definition_id", &R::definitionId),
        required("definition_revision", &R::definitionRevision),
        required("state", &R::state),
        required("current_step_ids", &R::currentStepIds),
        required("task_ids", &R::taskIds),
        required("created_at_ms", &R::createdAtMs),
        defaulted("finished_at_ms", &R::finishedAtMs),
        defaulted("attachment_id", &R::attachmentId),
        defaulted("attachment_revision", &R::attachmentRevision),
        defaulted("invoking_actor_id", &R::invokingActorId),
        defaulted("invoking_run_id", &R::invokingRunId),
        defaulted("input_digest", &R::inputDigest),
        defaulted("terminal_outcome", &R::terminalOutcome),
    };
  }
  bool operator==(const WorkflowRun&) const = default;
};

// A step id: 1 to this many bytes.
inline constexpr std::size_t kMaxStepIdBytes = 256;

// The state of one step within one workflow run, with the tasks and the
// delegation carrying it. Unlike a run's, its id lists may be absent.
struct WorkflowStepRun {
  std::string workflowRunId;
  std::string stepId;
  std::uint32_t attempt = 0;
  StepRunState state = StepRunState::Blocked;
  std::vector<std::string> taskIds;
  std::vector<std::string> delegationIds;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = WorkflowStepRun;
    return records::FieldTable{
        required("workflow_run_id", &S::workflowRunId),
        required("step_id", &S::stepId),
        required("attempt", &S::attempt),
        required("state", &S::state),
        defaulted("task_ids", &S::taskIds),
        defaulted("delegation_ids", &S::delegationIds),
        required("updated_at_ms", &S::updatedAtMs),
    };
  }
  bool operator==(const WorkflowStepRun&) const = default;
};

}  // namespace orvex::divida
