/*
 * Validates and admits submitted tasks and binds their runs to an agent terminal. Admission builds
 * the first run and its task and stages both with the idempotency record in one StateChange. Each
 * staged step carries an undo, and the emitted event is kept so a replay can answer with it.
 * Authority brought with a submission is checked against the stored workflow attachments it names.
 * A terminal attach moves the run from queued or admitted through starting to working in step with
 * its scheduler slot, and failTerminalAttach ends a run that did not get there.
 */
#include "divida/runs/task_submission.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/records/record_validators.h"
#include "divida/base/text_screen.h"
#include "divida/state/event_emission.h"
#include "divida/records/event_materialize.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The authority a submission brings must be backed by the workflow
// attachments it names, exactly as the integrity pass will check it after a
// restart.
Result<void> checkSubmittedAuthority(const DurableState& state, const SubmittedTask& task) {
  // Dereferenced without a check; admitTask calls this only when the submission carries an
  // authority.
  const OrchestrationAuthority& authority = *task.orchestrationAuthority;
  if (!validateOrchestrationAuthority(authority)) return fail(Error::InvalidOrchestrationAuthority);
  if (!task.policyDigest || *task.policyDigest != authority.policyDigest) {
    return fail(Error::OrchestrationPolicyMismatch);
  }
  bool proposeOrInvoke = false;
  bool invoke = false;
  // Each grant must name an existing attachment at that exact revision that is enabled, belongs to
  // the authority's agent definition and revision, and grants the same invocation authority.
  for (const WorkflowGrant& grant : authority.workflowGrants) {
    const WorkflowAttachment* attachment =
        findRecord<WorkflowAttachment>(state, grant.attachmentId, grant.attachmentRevision);
    if (attachment == nullptr) return fail(Error::UnknownWorkflowAttachment);
    if (!attachment->enabled || attachment->agentDefinitionId != authority.agentDefinitionId ||
        attachment->agentDefinitionRevision != authority.agentDefinitionRevision ||
        attachment->invocationAuthority != grant.authority) {
      return fail(Error::OrchestrationAuthorityMismatch);
    }
    // A propose or invoke grant backs proposing workflows; only an invoke grant backs starting
    // them.
    proposeOrInvoke |= grant.authority == InvocationAuthority::AgentMayPropose ||
                       grant.authority == InvocationAuthority::AgentMayInvoke;
    invoke |= grant.authority == InvocationAuthority::AgentMayInvoke;
  }
  const OrchestrationPermissions& p = authority.permissions;
  // Each permission set needs a grant behind it: workflowStart with only propose grants fails,
  // workflowPropose with only invoke grants passes.
  if ((p.workflowPropose && !proposeOrInvoke) || (p.workflowStart && !invoke) ||
      (p.delegateToAgent && authority.delegationGrants.empty())) {
    return fail(Error::OrchestrationAuthorityMismatch);
  }
  if (!authority.delegationGrants.empty() && authority.workflowGrants.empty()) {
    return fail(Error::OrchestrationAuthorityMismatch);
  }
  // Each delegation grant needs one invoke grant whose attachment lists both its destination agent
  // and its destination room; agent and room found in two different attachments do not cover it.
  for (const DelegationGrant& delegation : authority.delegationGrants) {
    bool covered = false;
    for (const WorkflowGrant& grant : authority.workflowGrants) {
      if (grant.authority != InvocationAuthority::AgentMayInvoke) continue;
      const WorkflowAttachment* attachment =
        findRecord<WorkflowAttachment>(state, grant.attachmentId, grant.attachmentRevision);
      // The first loop already found every granted attachment, so a miss here is reported as store
      // corruption rather than an unknown attachment.
      if (attachment == nullptr) return fail(Error::CorruptStore);
      if (contains(attachment->allowedDelegateAgentIds, delegation.destinationAgentId) &&
          contains(attachment->allowedDestinationRoomIds, delegation.destinationRoomId)) {
        covered = true;
        break;
      }
    }
    if (!covered) return fail(Error::OrchestrationAuthorityMismatch);
  }
  // Inheriting parent credentials needs an invoke grant whose attachment allows it; propose grants
  // do not count.
  if (authority.allowParentCredentialInheritance) {
    const bool backed = std::any_of(authority.workflowGrants.begin(), authority.workflowGrants.end(), [&](const auto& g) {
      if (g.authority != InvocationAuthority::AgentMayInvoke) return false;
      const WorkflowAttachment* attachment =
          findRecord<WorkflowAttachment>(state, g.attachmentId, g.attachmentRevision);
      return attachment != nullptr && attachment->allowParentCredentialInheritance;
    });
    if (!backed) return fail(Error::OrchestrationAuthorityMismatch);
  }
  for (const std::string& artifactId : authority.readableArtifactIds) {
    if (!findIndex<Artifact>(state, artifactId)) return fail(Error::UnknownArtifact);
  }
  return {};
}

}  // namespace

// A task or run no longer found leaves that part of the result default-constructed; the event is
// the one kept at admission.
std::optional<TaskAdmissionResult> replayTaskAdmission(const DurableState& state, std::string_view key) {
  const TaskAdmission* admission = findRecord<TaskAdmission>(state, key);
  if (admission == nullptr) return std::nullopt;
  TaskAdmissionResult result;
  if (auto at = findIndex<Task>(state, admission->taskId)) result.task = state.tasks[*at];
  if (auto at = findIndex<Run>(state, admission->runId)) result.run = state.runs[*at];
  result.event = admission->admissionEvent;
  result.replayed = true;
  return result;
}

Result<void> validateTaskSubmission(const DurableState& state, std::string_view defaultPolicyDigest,
                                    const SubmittedTask& task) {
  if (task.orchestrationAuthority) {
    if (!validateOrchestrationAuthority(*task.orchestrationAuthority)) {
      return fail(Error::InvalidOrchestrationAuthority);
    }
    // An authority naming any digest other than the current default one is denied.
    if (task.orchestrationAuthority->policyDigest != defaultPolicyDigest) return fail(Error::PolicyDenied);
  }
  // Zero is refused, not treated as unlimited.
  if (task.timeoutSeconds == 0 || task.timeoutSeconds > kMaxTaskTimeoutSeconds) return fail(Error::PolicyDenied);
  if (task.parentRunId) {
    const auto parentAt = findIndex<Run>(state, *task.parentRunId);
    if (!parentAt) return fail(Error::UnknownRun);
    // Children nest one level only: a parent that itself has a parent is refused.
    if (state.runs[*parentAt].parentRunId) return fail(Error::ChildDepthExceeded);
    // Only live children count, so ended children free their places; a parent holding
    // kMaxChildRunsPerParent live children gets no more.
    const auto children = std::count_if(state.runs.begin(), state.runs.end(), [&](const Run& r) {
      return r.parentRunId == task.parentRunId && !isTerminalRunState(r.state);
    });
    if (static_cast<std::size_t>(children) >= kMaxChildRunsPerParent) return fail(Error::ChildLimitExceeded);
  }
  // A workflow run id that names no stored workflow run is admitted: its
  // run's workflow limit is then 1 (run_scheduling), and the stored task
  // only carries the id.
  return {};
}

Result<void> appendTask(DurableState& state, Task task) {
  // Reserving first means the push_back does not reallocate, and a failed reservation throws
  // before the vector changes.
  state.tasks.reserve(state.tasks.size() + 1);
  state.tasks.push_back(std::move(task));
  auto inserted =
      state.taskIndex.insert(std::span<const Task>(state.tasks), state.tasks.back().id, state.tasks.size() - 1);
  if (!inserted) {
    state.tasks.pop_back();
    // A duplicate id is reported as store corruption, since admitTask has already looked the id
    // up; any other index failure means a full store.
    return fail(inserted.error() == Error::DuplicateId ? Error::CorruptStore : Error::StoreFull);
  }
  return {};
}

void popLastTask(DurableState& state) {
  if (state.tasks.empty()) return;
  // The index entry is removed while the record is still in the span it reads; an empty vector is
  // left alone.
  state.taskIndex.remove(std::span<const Task>(state.tasks), state.tasks.back().id);
  state.tasks.pop_back();
}

void popLastRun(DurableState& state) {
  if (state.runs.empty()) return;
  state.runIndex.remove(std::span<const Run>(state.runs), state.runs.back().id);
  state.runs.pop_back();
}

void stageNewTask(StateChange& change, Task task) {
  // The task is copied into the current event's changes, then moved into the step; the undo pops
  // the last task, which is this one only while none is appended after it.
  change.currentEvent().changes.push_back(EventChange{task});
  DurableState& state = change.state();
  change.step([&state, task = std::move(task)]() mutable { return appendTask(state, std::move(task)); },
              [&state] { popLastTask(state); });
}

void stageNewRun(StateChange& change, Run run) {
  // The run counterpart of stageNewTask: event change first, then an append with its undo.
  change.currentEvent().changes.push_back(EventChange{run});
  DurableState& state = change.state();
  change.step([&state, run = std::move(run)]() mutable { return appendRun(state, std::move(run)); },
              [&state] { popLastRun(state); });
}

Result<TaskAdmissionResult> admitTask(DurableState& state, const TaskSubmission& submission, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<TaskAdmissionResult> {
    const SubmittedTask& submitted = submission.task;
    // Authority is checked before the idempotency key and before any lookup by id.
    if (submitted.orchestrationAuthority) {
      if (auto r = checkSubmittedAuthority(state, submitted); !r) return fail(r.error());
    }
    if (auto r = validateIdempotencyKey(submission.idempotencyKey); !r) return fail(r.error());
    if (findIndex<Task>(state, submitted.id)) return fail(Error::TaskIdentityConflict);
    if (state.tasks.size() >= kMaxTasks || state.runs.size() >= kMaxRuns) return fail(Error::StoreFull);
    // Derived under the run namespace, so it differs from a retry's id for the same key; an
    // existing run with that id means the store is inconsistent.
    const std::string runId = nameBasedUuid(submission.idempotencyKey, kNsRun);
    if (findIndex<Run>(state, runId)) return fail(Error::CorruptStore);

    Run run;
    run.id = runId;
    run.taskId = submitted.id;
    run.workspaceId = submitted.workspaceId;
    run.attempt = 1;
    run.generation = 1;
    run.state = RunState::Queued;
    run.computer = submitted.computer;
    run.environmentId = submitted.environment.id;
    run.environmentGeneration = submitted.environment.generation;
    run.parentRunId = submitted.parentRunId;
    run.triggerId = submitted.triggerId;
    run.crewId = submitted.crewId;
    run.workflowRunId = submitted.workflowRunId;
    run.orchestrationAuthority = submitted.orchestrationAuthority;
    run.createdAtMs = nowMs;
    run.lastActivityAtMs = nowMs;

    Task task;
    task.id = submitted.id;
    task.workspaceId = submitted.workspaceId;
    task.state = TaskState::Admitted;
    task.latestRunId = runId;
    // The task keeps the submitter's creation time; admission takes the request time.
    task.createdAtMs = submitted.createdAtMs;
    task.admittedAtMs = nowMs;

    TaskAdmissionResult result{task, run, std::nullopt, false};
    TaskAdmission admission;
    admission.key = submission.idempotencyKey;
    admission.taskId = task.id;
    admission.runId = runId;

    EventInput& input = change.eventFor(run, EventKind::StateTransition, kTaskAdmittedSummary, nowMs);
    input.correlationId = nameBasedUuid(submission.idempotencyKey, kNsCommand);
    // The cause is the parent run when there is one, otherwise the trigger id.
    input.causationId = submitted.parentRunId ? submitted.parentRunId : submitted.triggerId;
    stageNewTask(change, std::move(task));
    stageNewRun(change, std::move(run));
    change.append(state.idempotency, std::move(admission));
    // The admission keeps its event, so that a replay answers with it.
    change.step(
        [&state, &result]() -> Result<void> {
          auto stored = materializeEventJson(state.events.back());
          if (!stored) return fail(stored.error());
          result.event = *stored;
          state.idempotency.back().admissionEvent = std::move(*stored);
          return {};
        },
        [] {});
    // Taken back with the rest if the write fails, so the key stays unused.
    if (auto r = change.install(StateChange::OnFailedWrite::TakeBack); !r) return fail(r.error());
    return result;
  });
}

Result<Run> attachAgentTerminal(DurableState& state, Scheduler& scheduler, std::string_view runId,
                                std::string_view zuzaSessionId, std::int64_t nowMs) {
  if (!isZuzaSessionId(zuzaSessionId)) return fail(Error::InvalidZuzaSessionId);
  // One change, the slot's moves included: a run that cannot reach working
  // is left as it was (queued or admitted, its slot queued), so the caller
  // ends it from a known state.
  return changeState(state, [&](StateChange& change) -> Result<Run> {
    auto at = findIndex<Run>(state, runId);
    if (!at) return fail(Error::UnknownRun);
    const std::uint64_t generation = state.runs[*at].generation;
    {
      const Run& run = state.runs[*at];
      if (run.zuzaSessionId) {
        if (*run.zuzaSessionId != zuzaSessionId) return fail(Error::RunIdentityMismatch);
        // A run already bound to this terminal and working is answered unchanged; a run bound to
        // another terminal is refused.
        if (run.state == RunState::Working) return run;
      }
      if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
      if (run.state != RunState::Queued && run.state != RunState::Admitted) return fail(Error::InvalidTransition);
    }
    // The slot is admitted first, then the run moves to starting, both within this change.
    if (auto r = moveSlotInChange(change, scheduler, runId, &Scheduler::admitQueuedRun); !r) return fail(r.error());
    if (auto r = transitionRun(state, runId, generation, RunState::Starting, nowMs, ""); !r) return fail(r.error());

    // Looked up again because transitionRun may have changed the runs; a different generation is
    // refused as stale.
    at = findIndex<Run>(state, runId);
    if (!at) return fail(Error::UnknownRun);
    if (state.runs[*at].generation != generation) return fail(Error::StaleRunGeneration);
    if (isTerminalRunState(state.runs[*at].state)) return fail(Error::TerminalRunImmutable);
    Run run = state.runs[*at];
    run.zuzaSessionId = std::string(zuzaSessionId);
    // Activity time never goes backwards, and the process-started event uses that same time.
    run.lastActivityAtMs = std::max(nowMs, run.lastActivityAtMs);
    change.eventFor(run, EventKind::ProcessStarted, kTerminalPersistedSummary, run.lastActivityAtMs);
    change.put(state.runs, *at, std::move(run));
    // The session id and event are installed before the slot is marked started and the run moves
    // to working.
    if (auto r = change.install(); !r) return fail(r.error());

    if (auto r = moveSlotInChange(change, scheduler, runId, &Scheduler::markSlotStarted); !r) return fail(r.error());
    return transitionRun(state, runId, generation, RunState::Working, nowMs, "");
  });
}

// Ends a run whose terminal could not be attached: queued or admitted becomes rejected, starting
// becomes failed, and any other state or an unknown run is left alone.
void failTerminalAttach(DurableState& state, Scheduler& scheduler, std::string_view runId, std::int64_t nowMs) {
  const auto at = findIndex<Run>(state, runId);
  if (!at) return;
  const Run& run = state.runs[*at];
  const bool beforeStart = run.state == RunState::Queued || run.state == RunState::Admitted;
  if (!beforeStart && run.state != RunState::Starting) return;
  const RunState target = beforeStart ? RunState::Rejected : RunState::Failed;
  // If the transition is refused, the slot is left as it is.
  if (!transitionRun(state, runId, run.generation, target, nowMs, kTerminalAttachFailedSummary)) return;
  const SchedulerSlot* slot = scheduler.find(runId);
  if (slot == nullptr) return;
  // Before start, only a still-queued slot is finished; after start, any slot not yet finished is.
  if (beforeStart ? slot->state == SchedulerSlotState::Queued : slot->state != SchedulerSlotState::Finished) {
    (void)scheduler.finishSchedulerSlot(runId);
  }
}

// Writes one object with task and run, plus event only when the result has one; absent optional
// fields are left out.
void writeTaskSubmitResult(json::Writer& w, const TaskAdmissionResult& result) {
  using records::AbsentKeys;
  w.beginObject();
  w.key("task");
  records::writeRecord(w, result.task, AbsentKeys::Omitted);
  w.key("run");
  records::writeRecord(w, result.run, AbsentKeys::Omitted);
  if (result.event) {
    w.key("event");
    records::writeRecord(w, *result.event, AbsentKeys::Omitted);
  }
  w.endObject();
}

}  // namespace orvex::divida
