// Record types owned by tasks, runs, approvals and artifacts, with the
// objects a run carries (its computer and orchestration authority) and the
// environment a submitted task names.
//
// The events live apart, in divida/records/event_records.h: an event carries
// the records of every subsystem, and those subsystems include this header
// for the task and run types their own records hold, so including the
// events from here would close an include cycle.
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

#include "common/records/fields.h"
#include "divida/records/runs/approval_records.h"
#include "divida/records/runs/artifact_records.h"
#include "divida/records/runs/orchestration_authority.h"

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

constexpr bool isTerminalRunState(RunState state) { return state >= RunState::Succeeded; }

enum class ComputerKind : std::uint8_t { Local, RemoteHost };

// What a continuation run continues; a run that continues nothing has none.
enum class ContinuationKind : std::uint8_t { DelegationJoin, HumanInput };

enum class EnvironmentKind : std::uint8_t { SharedProject, ManagedWorktree, Container, VirtualMachine };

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
struct EnumNames<divida::EnvironmentKind> {
  static constexpr std::array<std::string_view, 4> names{"shared_project", "managed_worktree", "container",
                                                         "virtual_machine"};
};

}  // namespace orvex::records

namespace orvex::divida {

// A stored run without generation is generation 1.
inline constexpr std::uint64_t kDefaultRunGeneration = 1;

// The longest summary a continuation run or a delegation join carries.
inline constexpr std::size_t kMaxContinuationSummaryBytes = 16384;

// A run's terminal session id (zuza_session_id): exactly this many
// lowercase hex digits.
inline constexpr std::size_t kZuzaSessionIdLength = 32;

inline bool isZuzaSessionId(std::string_view text) {
  if (text.size() != kZuzaSessionIdLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where a run's agent works: this machine, or the remote host named by id.
// The reader does not relate remoteHostId to kind; validation does.
struct Computer {
  ComputerKind kind = ComputerKind::Local;
  std::optional<std::string> remoteHostId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    return records::FieldTable{
        required("kind", &Computer::kind),
        defaulted("remote_host_id", &Computer::remoteHostId),
    };
  }
  bool operator==(const Computer&) const = default;
};

// The workspace environment a submitted task names. Only its id and
// generation outlive the submission, as the run's environment_id and
// environment_generation; no stored record holds the whole of it.
struct TaskEnvironment {
  std::string id;
  EnvironmentKind kind = EnvironmentKind::SharedProject;
  std::string rootPath;
  std::uint64_t generation = 0;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("id", &TaskEnvironment::id),
        required("kind", &TaskEnvironment::kind),
        required("root_path", &TaskEnvironment::rootPath),
        required("generation", &TaskEnvironment::generation),
    };
  }
  bool operator==(const TaskEnvironment&) const = default;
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
    return records::FieldTable{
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
    return records::FieldTable{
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

}  // namespace orvex::divida
