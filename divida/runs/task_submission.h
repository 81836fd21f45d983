// task.submit's road through the daemon: the submitted task object, the
// policy checks before admission, the admission itself (task, first run,
// the idempotency record, "task admitted", one commit), its idempotent
// replay, and the binding of the first run to a kept terminal.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/state/state_change.h"
#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/event_records.h"
#include "divida/records/runs/records.h"
#include "divida/runs/scheduler.h"

namespace orvex::divida {

inline constexpr std::uint32_t kMaxTaskTimeoutSeconds = 86400;
inline constexpr std::size_t kMaxChildRunsPerParent = 4;
inline constexpr std::string_view kTaskAdmittedSummary = "task admitted";
inline constexpr std::string_view kTerminalPersistedSummary = "terminal process identity persisted";
inline constexpr std::string_view kTerminalAttachFailedSummary = "coding-agent terminal could not be attached";

enum class TaskOrigin : std::uint8_t { Manual, Schedule, Webhook, Heartbeat, Handoff, Recovery };

}  // namespace orvex::divida

namespace orvex::records {
template <>
struct EnumNames<divida::TaskOrigin> {
  static constexpr std::array<std::string_view, 6> names{"manual",    "schedule", "webhook",
                                                         "heartbeat", "handoff",  "recovery"};
};
}  // namespace orvex::records

namespace orvex::divida {

// The `task` object of task.submit. The title, request, origin,
// standing_spec_generation and timeout are checked or read, never stored.
struct SubmittedTask {
  std::string id;
  TaskOrigin origin = TaskOrigin::Manual;
  TaskEnvironment environment;
  std::string title;
  std::string workspaceId;
  std::optional<std::string> parentRunId;
  std::string request;
  Computer computer;
  std::uint64_t standingSpecGeneration = 0;
  std::optional<std::string> triggerId;
  std::optional<std::string> crewId;
  std::optional<std::string> workflowRunId;
  std::optional<std::string> policyDigest;
  std::optional<OrchestrationAuthority> orchestrationAuthority;
  std::int64_t createdAtMs = 0;
  std::uint32_t timeoutSeconds = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using T = SubmittedTask;
    return records::FieldTable{
        required("id", &T::id),
        required("origin", &T::origin),
        required("environment", &T::environment),
        required("title", &T::title),
        required("workspace_id", &T::workspaceId),
        defaulted("parent_run_id", &T::parentRunId),
        required("request", &T::request),
        required("computer", &T::computer),
        required("standing_spec_generation", &T::standingSpecGeneration),
        defaulted("trigger_id", &T::triggerId),
        defaulted("crew_id", &T::crewId),
        defaulted("workflow_run_id", &T::workflowRunId),
        defaulted("policy_digest", &T::policyDigest),
        defaulted("orchestration_authority", &T::orchestrationAuthority),
        required("created_at_ms", &T::createdAtMs),
        required("timeout_seconds", &T::timeoutSeconds),
    };
  }
  bool operator==(const SubmittedTask&) const = default;
};

struct TaskSubmission {
  std::string idempotencyKey;
  SubmittedTask task;
  std::optional<std::string> zuzaSessionId;
};

// The answer of task.submit and task.retry.
struct TaskAdmissionResult {
  Task task;
  Run run;
  std::optional<Event> event;
  bool replayed = false;
};


// The stored answer of `key` with the task and run as they are now (empty
// records when gone), or nothing when the key was never admitted.
std::optional<TaskAdmissionResult> replayTaskAdmission(const DurableState& state, std::string_view key);

// The checks before admission, in order: the authority's own validity and
// its policy digest against the daemon's default (InvalidOrchestrationAuthority,
// PolicyDenied), the timeout (PolicyDenied), the parent run (UnknownRun,
// ChildDepthExceeded, ChildLimitExceeded).
Result<void> validateTaskSubmission(const DurableState& state, std::string_view defaultPolicyDigest,
                                    const SubmittedTask& task);

// Creates the task, its first run (id derived from the key) and the
// admission record, emits "task admitted" and commits. Anything appended is
// taken back when a later step fails, so the key can be used again.
Result<TaskAdmissionResult> admitTask(DurableState& state, const TaskSubmission& submission, std::int64_t nowMs);

Result<void> appendTask(DurableState& state, Task task);
void popLastTask(DurableState& state);
void popLastRun(DurableState& state);
// Stage a new task or run: appended with its index entry when the change
// is applied, and added to the change's current event.
void stageNewTask(StateChange& change, Task task);
void stageNewRun(StateChange& change, Run run);

// Binds a queued or admitted run to kept terminal `zuzaSessionId` and
// starts it: admitted and started in the scheduler, moved through starting
// to working, as one change (a failure leaves the run and its slot as they
// were). Returns the run after the change.
Result<Run> attachAgentTerminal(DurableState& state, Scheduler& scheduler, std::string_view runId,
                                std::string_view zuzaSessionId, std::int64_t nowMs);

// Ends a run whose terminal could not be attached: rejected before it
// started, failed while starting, and its slot finished.
void failTerminalAttach(DurableState& state, Scheduler& scheduler, std::string_view runId, std::int64_t nowMs);

// {"task":…,"run":…,"event":…} with absent keys left out (no event key
// when there is none).
void writeTaskSubmitResult(json::Writer& w, const TaskAdmissionResult& result);

}  // namespace orvex::divida
