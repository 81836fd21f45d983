// Event: one entry of the event log, announcing one change of the daemon's
// state with the record mutations it made (its changes); and TaskAdmission,
// the replay record of an admission, which keeps the event it appended.
//
// A change is a one-key object: the key names the change kind and its value
// is the payload, a whole record of whichever subsystem owns it or one of
// the three small payloads below. Because an event carries the records of
// every subsystem, this header sits above all their records headers; none
// of them may include it.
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
#include <utility>
#include <variant>
#include <vector>

#include "common/json/tokenizer.h"
#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/records/delegation/records.h"
#include "divida/records/orchestration/records.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/records.h"
#include "divida/records/usage/records.h"

namespace orvex::divida {

// Enumerations. Their declaration order is part of the stored format: a
// reader accepts a member's index in place of its word (except for the
// change kind, which is an object key and must be the word).

enum class EventKind : std::uint8_t {
  StateTransition,
  ProcessStarted,
  ProcessExited,
  AgentStatus,
  ApprovalRequested,
  ApprovalResolved,
  ArtifactPublished,
  ChildRunStarted,
  ChildRunCompleted,
  Retry,
  Timeout,
  Cancellation,
  Recovery,
  RuntimeDiagnostic,
  Attention,
  Artifact,
  Checkpoint,
  TriggerChanged,
  HandoffChanged,
  CrewChanged,
  WorkflowDefinitionChanged,
  WorkflowAttachmentChanged,
  WorkflowRunChanged,
  WorkflowStepRunChanged,
  RoutineAttachmentChanged,
  RoutineStateChanged,
  RoutineFired,
  DelegationChanged,
  DelegationJoinChanged,
  HumanInputRequested,
  HumanInputResolved,
  HumanInputExpired,
  CredentialBindingChanged,
  UsageRecorded,
  RuntimeSessionChanged,
  RuntimeMessageChanged,
};

// The kind of one change, in the order of the payload alternatives of
// EventChangePayload below.
enum class ChangeKind : std::uint8_t {
  TaskUpsert,
  RunUpsert,
  ApprovalUpsert,
  ArtifactUpsert,
  TriggerUpsert,
  HandoffUpsert,
  CrewUpsert,
  WorkflowDefinitionUpsert,
  WorkflowAttachmentUpsert,
  WorkflowRunUpsert,
  WorkflowStepRunUpsert,
  RoutineAttachmentUpsert,
  RoutineStateUpsert,
  RoutineFiringUpsert,
  DelegationUpsert,
  DelegationJoinUpsert,
  HumanInputUpsert,
  CredentialBindingUpsert,
  UsageAppend,
  RuntimeSessionUpsert,
  RuntimeMessageUpsert,
  RuntimeMessageDelete,
  HostStatusReplace,
  EntityDelete,
};

// What an entity_delete change removes. A runtime message is not an entity:
// its removal is a runtime_message_delete change.
enum class EntityKind : std::uint8_t {
  Task,
  Run,
  Approval,
  Artifact,
  Trigger,
  Handoff,
  Crew,
  WorkflowDefinition,
  WorkflowAttachment,
  WorkflowRun,
  WorkflowStepRun,
  RoutineAttachment,
  RoutineState,
  RoutineFiring,
  Delegation,
  DelegationJoin,
  HumanInput,
  Usage,
  CredentialBinding,
  RuntimeSession,
};

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::EventKind> {
  static constexpr std::array<std::string_view, 36> names{
      "state_transition",
      "process_started",
      "process_exited",
      "agent_status",
      "approval_requested",
      "approval_resolved",
      "artifact_published",
      "child_run_started",
      "child_run_completed",
      "retry",
      "timeout",
      "cancellation",
      "recovery",
      "runtime_diagnostic",
      "attention",
      "artifact",
      "checkpoint",
      "trigger_changed",
      "handoff_changed",
      "crew_changed",
      "workflow_definition_changed",
      "workflow_attachment_changed",
      "workflow_run_changed",
      "workflow_step_run_changed",
      "routine_attachment_changed",
      "routine_state_changed",
      "routine_fired",
      "delegation_changed",
      "delegation_join_changed",
      "human_input_requested",
      "human_input_resolved",
      "human_input_expired",
      "credential_binding_changed",
      "usage_recorded",
      "runtime_session_changed",
      "runtime_message_changed",
  };
};

template <>
struct EnumNames<divida::ChangeKind> {
  static constexpr std::array<std::string_view, 24> names{
      "task_upsert",
      "run_upsert",
      "approval_upsert",
      "artifact_upsert",
      "trigger_upsert",
      "handoff_upsert",
      "crew_upsert",
      "workflow_definition_upsert",
      "workflow_attachment_upsert",
      "workflow_run_upsert",
      "workflow_step_run_upsert",
      "routine_attachment_upsert",
      "routine_state_upsert",
      "routine_firing_upsert",
      "delegation_upsert",
      "delegation_join_upsert",
      "human_input_upsert",
      "credential_binding_upsert",
      "usage_append",
      "runtime_session_upsert",
      "runtime_message_upsert",
      "runtime_message_delete",
      "host_status_replace",
      "entity_delete",
  };
};

template <>
struct EnumNames<divida::EntityKind> {
  static constexpr std::array<std::string_view, 20> names{
      "task",
      "run",
      "approval",
      "artifact",
      "trigger",
      "handoff",
      "crew",
      "workflow_definition",
      "workflow_attachment",
      "workflow_run",
      "workflow_step_run",
      "routine_attachment",
      "routine_state",
      "routine_firing",
      "delegation",
      "delegation_join",
      "human_input",
      "usage",
      "credential_binding",
      "runtime_session",
  };
};

}  // namespace orvex::records

namespace orvex::divida {

// The payload of entity_delete: which record was removed.
struct EntityRef {
  EntityKind entityKind = EntityKind::Task;
  std::string entityId;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("entity_kind", &EntityRef::entityKind),
        required("entity_id", &EntityRef::entityId),
    };
  }
  bool operator==(const EntityRef&) const = default;
};

// The payload of runtime_message_delete: the removed message, named by its
// runtime session and the message id the agent gave it.
struct RuntimeMessageRef {
  std::string runtimeSessionId;
  std::string runtimeMessageId;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("runtime_session_id", &RuntimeMessageRef::runtimeSessionId),
        required("runtime_message_id", &RuntimeMessageRef::runtimeMessageId),
    };
  }
  bool operator==(const RuntimeMessageRef&) const = default;
};

// The payload of host_status_replace: the status pressure at one moment.
// The daemon computes pressure as "idle", "nominal" or "saturated", but a
// stored change may hold any text.
struct HostStatus {
  std::uint32_t activeRuns = 0;
  std::uint32_t queuedTasks = 0;
  std::uint32_t coldStarts = 0;
  std::string pressure;
  std::int64_t generatedAtMs = 0;

  static constexpr auto fields() {
    using records::required;
    using H = HostStatus;
    return records::FieldTable{
        required("active_runs", &H::activeRuns),
        required("queued_tasks", &H::queuedTasks),
        required("cold_starts", &H::coldStarts),
        required("pressure", &H::pressure),
        required("generated_at_ms", &H::generatedAtMs),
    };
  }
  bool operator==(const HostStatus&) const = default;
};

// Alternative i is the payload of ChangeKind i.
using EventChangePayload =
    std::variant<Task, Run, Approval, Artifact, Trigger, Handoff, Crew, WorkflowDefinition, WorkflowAttachment,
                 WorkflowRun, WorkflowStepRun, RoutineAttachment, RoutineState, RoutineFiring, Delegation,
                 DelegationJoin, HumanInputRequest, CredentialBinding, UsageRecord, RuntimeSession, RuntimeMessage,
                 RuntimeMessageRef, HostStatus, EntityRef>;

static_assert(std::variant_size_v<EventChangePayload> == records::enumCount<ChangeKind>(),
              "one payload alternative per change kind");

// One record mutation of an event; its kind is the payload it holds.
struct EventChange {
  EventChangePayload payload;

  ChangeKind kind() const { return static_cast<ChangeKind>(payload.index()); }
  bool operator==(const EventChange&) const = default;
};

// Writes {"<kind word>": payload}; the payload's absent keys as the caller asks.
// Defined once, in event_records.cpp: inline, every file that includes this
// header would instantiate the writer and reader of every record kind.
void writeJson(json::Writer& w, const EventChange& change, records::AbsentKeys absent = records::AbsentKeys::AsNull);

// Reads a one-key object, each payload by the generic value reader
// (divida/base/record_reader.h). Unlike a record's unknown keys, an unknown
// change kind is never skipped (UnknownField); an empty object or a second
// key is UnexpectedToken.
Result<void> readJson(json::Tokenizer& tokens, EventChange& out);

// The schema version every event this build writes carries.
inline constexpr std::uint32_t kEventSchemaVersion = 1;

// One entry of the event log. The reader requires only the first five keys:
// an event stored before the envelope existed (schema version 0) has none
// of the others. A run-less event names the nil id as its run.
struct Event {
  std::uint64_t sequence = 0;
  std::string runId;
  EventKind kind = EventKind::StateTransition;
  std::int64_t createdAtMs = 0;
  std::string summary;
  std::uint32_t schemaVersion = 0;
  std::string sourceId;
  std::string streamEpoch;
  std::uint64_t snapshotVersion = 0;
  std::int64_t occurredAtMs = 0;
  std::optional<std::string> correlationId;
  std::optional<std::string> causationId;
  std::optional<std::string> actor;
  std::optional<std::string> roomId;
  std::optional<std::string> threadId;
  std::optional<std::string> taskId;
  std::optional<std::string> workspaceId;
  std::optional<RunState> state;
  std::optional<std::string> artifactId;
  std::optional<std::string> approvalId;
  std::optional<std::string> childRunId;
  std::optional<std::string> triggerId;
  std::optional<std::string> handoffId;
  std::optional<std::string> delegationId;
  std::optional<HandoffDeliveryState> deliveryState;
  std::vector<EventChange> changes;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using E = Event;
    return records::FieldTable{
        required("sequence", &E::sequence),
        required("run_id", &E::runId),
        required("kind", &E::kind),
        required("created_at_ms", &E::createdAtMs),
        required("summary", &E::summary),
        defaulted("schema_version", &E::schemaVersion),
        defaulted("source_id", &E::sourceId),
        defaulted("stream_epoch", &E::streamEpoch),
        defaulted("snapshot_version", &E::snapshotVersion),
        defaulted("occurred_at_ms", &E::occurredAtMs),
        defaulted("correlation_id", &E::correlationId),
        defaulted("causation_id", &E::causationId),
        defaulted("actor", &E::actor),
        defaulted("room_id", &E::roomId),
        defaulted("thread_id", &E::threadId),
        defaulted("task_id", &E::taskId),
        defaulted("workspace_id", &E::workspaceId),
        defaulted("state", &E::state),
        defaulted("artifact_id", &E::artifactId),
        defaulted("approval_id", &E::approvalId),
        defaulted("child_run_id", &E::childRunId),
        defaulted("trigger_id", &E::triggerId),
        defaulted("handoff_id", &E::handoffId),
        defaulted("delegation_id", &E::delegationId),
        defaulted("delivery_state", &E::deliveryState),
        defaulted("changes", &E::changes),
    };
  }
  bool operator==(const Event&) const = default;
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
    return records::FieldTable{
        required("key", &TaskAdmission::key),
        required("task_id", &TaskAdmission::taskId),
        required("run_id", &TaskAdmission::runId),
        defaulted("admission_event", &TaskAdmission::admissionEvent),
    };
  }
  bool operator==(const TaskAdmission&) const = default;
};

}  // namespace orvex::divida
