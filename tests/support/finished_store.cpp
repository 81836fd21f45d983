/*
 * Builds stores on disk for tests without running the daemon. It sets up a DurableState the way
 * start-up would, attaches it to a folder, fills it either from a given document or with a number
 * of succeeded tasks, and commits. Task, workspace, run and correlation ids all derive from each
 * task's index, so a test can name them again afterwards. RetriedRun writes the JSON member lists,
 * without the enclosing braces, for requests that retry one of those stored tasks, bind it, and
 * start and close its session at run generation 2.
 */
#include "tests/support/finished_store.h"

#include <filesystem>
#include <utility>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/io.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_submission.h"
#include "divida/state/durable_state.h"
#include "divida/state/loader.h"
#include "divida/state/store.h"
#include "tests/support/request_line.h"

namespace orvex::e2e {

using namespace orvex::divida;

// Offsets keep the id ranges apart: task 3 gets numberedId(500003) and its workspace
// numberedId(600003).
std::string storedTaskId(std::size_t i) { return numberedId(500000 + i); }
std::string storedWorkspaceId(std::size_t i) { return numberedId(600000 + i); }

namespace {

// Stored runs are written at generation 1; the start and close requests name this generation
// instead.
constexpr std::uint64_t kRetriedGeneration = 2;

// Passing the text through the JSON serializer quotes and escapes it, so a cwd or prompt
// containing quotes or backslashes stays valid JSON.
std::string quoted(std::string_view text) { return json::serialize(json::Value::string(std::string(text))); }

}  // namespace

std::expected<void, std::string> buildDocumentStore(const std::string& dir, std::string_view installationId,
                                                    std::string_view document) {
  PosixIo io;
  DurableState state(io);
  // As start-up sets them before it recovers the store.
  state.installationId = std::string(installationId);
  state.streamEpoch = nameBasedUuid(state.installationId, kNsMemoryEventStream);
  std::error_code ec;
  // An existing folder is accepted, and missing parents are made as needed.
  std::filesystem::create_directories(dir, ec);
  if (auto attached = attachStore(state, dir); !attached) {
    return std::unexpected("cannot attach " + dir + ": " + std::string(errorName(attached.error())));
  }
  if (auto loaded = decodeState(state, document); !loaded) {
    return std::unexpected("cannot load the document: " + std::string(errorName(loaded.error())));
  }
  if (auto committed = commitState(state); !committed) {
    return std::unexpected("cannot commit: " + std::string(errorName(committed.error())));
  }
  return {};
}

std::expected<void, std::string> buildFinishedTaskStore(const std::string& dir, std::string_view installationId,
                                                        std::size_t tasks) {
  // Checked before anything touches the disk, so a count that is too large leaves no folder
  // behind.
  if (tasks > kMaxTasks) return std::unexpected("more tasks than a store holds");
  PosixIo io;
  DurableState state(io);
  state.installationId = std::string(installationId);
  state.streamEpoch = nameBasedUuid(state.installationId, kNsMemoryEventStream);
  std::error_code ec;
  // create_directory returns false for a folder that already exists, so the target must be new and
  // its parent must already exist.
  if (!std::filesystem::create_directory(dir, ec)) return std::unexpected("cannot make " + dir);
  if (auto attached = attachStore(state, dir); !attached) {
    return std::unexpected("cannot attach " + dir + ": " + std::string(errorName(attached.error())));
  }
  // One wall-clock reading is shared by every task, run and event, so all of them carry the same
  // admission and completion time.
  const std::int64_t now = io.wallClockMs();
  for (std::size_t i = 0; i < tasks; ++i) {
    const std::string key = "stored-" + std::to_string(i);
    Task task;
    task.id = storedTaskId(i);
    task.workspaceId = storedWorkspaceId(i);
    task.state = TaskState::Succeeded;
    // Run and correlation ids are name-based on the key "stored-<i>", so the same i gives the same
    // ids in every store built.
    task.latestRunId = nameBasedUuid(key, kNsRun);
    task.createdAtMs = 1;
    task.admittedAtMs = now;
    task.completedAtMs = now;
    task.resultSummary = "done";
    Run run;
    run.id = task.latestRunId;
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.attempt = 1;
    run.generation = 1;
    run.state = RunState::Succeeded;
    run.environmentId = std::string(kStoredEnvironmentId);
    run.environmentGeneration = 1;
    run.createdAtMs = now;
    run.lastActivityAtMs = now;
    run.finishedAtMs = now;
    run.resultSummary = "done";
    EventInput input;
    input.runId = run.id;
    input.createdAtMs = now;
    input.summary = "task admitted";
    input.taskId = task.id;
    input.workspaceId = task.workspaceId;
    input.state = RunState::Queued;
    input.correlationId = nameBasedUuid(key, kNsCommand);
    input.changes = {EventChange{task}, EventChange{run}};
    // The task and run are appended before the event is emitted, and the admission entry comes
    // after, because it takes state.events.back() as its event.
    if (!appendTask(state, task) || !appendRun(state, run)) return std::unexpected("cannot store task " + key);
    if (auto emitted = emitEvent(state, input); !emitted) {
      return std::unexpected("event refused: " + std::string(errorName(emitted.error())));
    }
    TaskAdmission admission;
    // Registers "stored-<i>" as an idempotency key already used, pointing at this task and run.
    admission.key = key;
    admission.taskId = task.id;
    admission.runId = run.id;
    admission.admissionEvent = state.events.back();
    state.idempotency.push_back(std::move(admission));
  }
  // A single commit after the loop covers every task.
  if (auto committed = commitState(state); !committed) {
    return std::unexpected("commit failed: " + std::string(errorName(committed.error())));
  }
  return {};
}

std::string RetriedRun::sessionId() const { return numberedId(700000 + i); }

std::string RetriedRun::retryParams() const {
  // For i = 4 this gives "task_id":"<task id>","idempotency_key":"retry-4", members without braces
  // for the caller to wrap.
  return R"("task_id":")" + taskId() + R"(","idempotency_key":"retry-)" + std::to_string(i) + "\"";
}

std::string RetriedRun::bindingParams(std::string_view installationId) const {
  // Every id derives from i or a fixed number, so repeated calls give the same record; the
  // execution host is the given installation id.
  return R"("idempotency_key":"binding-)" + std::to_string(i) + R"(","record":{"id":")" + numberedId(800000 + i) +
         R"(","dimensions":{"credential_profile_id":")" + numberedId(500) +
         R"(","credential_profile_revision":1,"account_alias":"team","agent_definition_id":")" + numberedId(600) +
         R"(","agent_definition_revision":2,"room_id":")" + numberedId(700) + R"(","thread_id":")" +
         numberedId(900000 + i) + R"(","task_id":")" + taskId() + R"(","run_id":")" + runId +
         R"(","workspace_id":")" + storedWorkspaceId(i) + R"(","execution_host_id":")" + std::string(installationId) +
         R"(","runtime_session_link_id":")" + sessionId() +
         R"(","provider_kind":"anthropic","model":"model-a"},"selection_source":"agent_default",)"
         R"("budget_decision":{"state":"allowed","evidence_kind":"usage_ledger","freshness":"fresh",)"
         R"("observed_at_ms":100,"evaluated_at_ms":200},"decision_reason_code":"budget.ok","resolved_at_ms":300})";
}

std::string RetriedRun::startParams(std::string_view cwd, std::string_view prompt) const {
  // The process instance id uses offset 710000, which keeps it apart from the session ids at
  // 700000.
  return R"("run_id":")" + runId + R"(","run_generation":)" + std::to_string(kRetriedGeneration) +
         R"(,"runtime_session_id":")" + sessionId() + R"(","process_instance_id":")" + numberedId(710000 + i) +
         R"(","cwd":)" + quoted(cwd) + R"(,"initial_prompt":)" + quoted(prompt) + R"(,"acp_protocol_version":1)";
}

std::string RetriedRun::closeParams() const {
  return R"("run_id":")" + runId + R"(","run_generation":)" + std::to_string(kRetriedGeneration) +
         R"(,"runtime_session_id":")" + sessionId() + "\"";
}

}  // namespace orvex::e2e
