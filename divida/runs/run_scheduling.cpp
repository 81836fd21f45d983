/*
 * Keeps the scheduler's slot table in step with the runs stored in the state. Slots are built from
 * a run or a submitted task: the room limit comes from the first delegation holding the task, and
 * the crew and workflow limits from the linked records, none above kMaxSlotLimit.
 * settleSchedulerSlot and syncSchedulerSlot move an existing slot to match its run's state; sync
 * also creates a slot for a parent waiting on delegation, judged by its joins. scheduleRun
 * finishes a predecessor's slot before queueing the successor, and restoreRunScheduler rebuilds
 * every slot at start-up. Stored records are only read; changes go to the scheduler passed in,
 * directly or through a StateChange step.
 */
#include "divida/runs/run_scheduling.h"

#include <algorithm>
#include <memory>
#include <string>

#include "divida/runs/run_transition.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {


// The view borrows the stored string, so it is valid only while that optional lives unchanged.
std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Clamps from above only: a stored 9 becomes kMaxSlotLimit, while 0 passes through unchanged.
std::uint32_t capped(std::uint32_t limit) { return std::min(limit, kMaxSlotLimit); }

// Paused counts as waiting here, so settling blocks a started slot for any of these four states.
bool isWaitingState(RunState s) {
  return s == RunState::WaitingForUser || s == RunState::WaitingForApproval || s == RunState::WaitingOnDelegation ||
         s == RunState::Paused;
}

}  // namespace

// Scans delegations in stored order and returns at the first whose childTaskIds hold the run's
// task, so later delegations naming the same task are ignored; with none, the defaults give the
// top limit and no room.
RunLineage resolveRunLineage(const StateSections& state, const Run& run) {
  for (const Delegation& delegation : state.delegations) {
    if (std::find(delegation.childTaskIds.begin(), delegation.childTaskIds.end(), run.taskId) ==
        delegation.childTaskIds.end()) {
      continue;
    }
    RunLineage lineage;
    lineage.specialistLimit = capped(delegation.specialistConcurrencyLimit);
    // roomId borrows the delegation's string, so the lineage must not outlive a change to
    // state.delegations; a room id of another length is dropped while its limit still applies.
    if (delegation.destinationRoomId.size() == kUuidTextLength) lineage.roomId = delegation.destinationRoomId;
    return lineage;
  }
  return {};
}

// No crew gives the widest limit; a crew id not found in the state gives 1 rather than an error.
std::uint32_t crewClassForSlot(const StateSections& state, std::optional<std::string_view> crewId) {
  if (!crewId) return kMaxSlotLimit;
  const Crew* crew = findRecord<Crew>(state, *crewId);
  return crew != nullptr ? capped(crew->maximumConcurrentRuns) : 1;
}

// The definition is matched by id and the revision the workflow run records, so a revision with no
// stored definition counts as missing and gives 1.
std::uint32_t slotClassFromLinkedRecord(const StateSections& state, std::optional<std::string_view> workflowRunId) {
  if (!workflowRunId) return kMaxSlotLimit;
  const WorkflowRun* run = findRecord<WorkflowRun>(state, *workflowRunId);
  if (run == nullptr) return 1;
  const WorkflowDefinition* definition =
      findRecord<WorkflowDefinition>(state, run->definitionId, run->definitionRevision);
  return definition != nullptr ? capped(definition->maximumConcurrentRuns) : 1;
}

// The room limit comes from the delegation lineage, the crew and workflow limits from the run's
// own links; absent optional ids leave the slot's fields absent.
SchedulerSlot buildRunView(const StateSections& state, const Run& run) {
  const RunLineage lineage = resolveRunLineage(state, run);
  SchedulerSlot slot;
  slot.destinationRoomLimit = lineage.specialistLimit;
  slot.destinationRoomId = SlotId::fromOptional(lineage.roomId);
  slot.crewLimit = crewClassForSlot(state, viewOf(run.crewId));
  slot.workflowLimit = slotClassFromLinkedRecord(state, viewOf(run.workflowRunId));
  slot.runId = SlotId::from(run.id);
  slot.workspaceId = SlotId::from(run.workspaceId);
  slot.parentRunId = SlotId::fromOptional(viewOf(run.parentRunId));
  slot.crewId = SlotId::fromOptional(viewOf(run.crewId));
  slot.workflowRunId = SlotId::fromOptional(viewOf(run.workflowRunId));
  // Every built slot starts cold and queued; callers that restore or re-create a waiting parent's
  // slot clear coldStart afterwards.
  slot.coldStart = true;
  slot.state = SchedulerSlotState::Queued;
  return slot;
}

// No run exists yet, so the task id fills runId and no delegation lineage is looked up; the room
// limit stays at the maximum.
SchedulerSlot buildSubmissionSlot(const StateSections& state, std::string_view taskId, std::string_view workspaceId,
                                  std::optional<std::string_view> parentRunId, std::optional<std::string_view> crewId,
                                  std::optional<std::string_view> workflowRunId) {
  SchedulerSlot slot;
  slot.destinationRoomLimit = kMaxSlotLimit;
  slot.crewLimit = crewClassForSlot(state, crewId);
  slot.workflowLimit = slotClassFromLinkedRecord(state, workflowRunId);
  slot.runId = SlotId::from(taskId);
  slot.workspaceId = SlotId::from(workspaceId);
  slot.parentRunId = SlotId::fromOptional(parentRunId);
  slot.crewId = SlotId::fromOptional(crewId);
  slot.workflowRunId = SlotId::fromOptional(workflowRunId);
  slot.coldStart = true;
  slot.state = SchedulerSlotState::Queued;
  return slot;
}

// Walks this run's joins for the given generation in order and returns at the first that decides:
// a pending join or pending continuation gives Waiting, an impossible, cancelled or otherwise
// continued one gives Conflict. Delivered and fire-and-forget joins are skipped; if every join is
// skipped the parent is Released, and with no join at all the result is None.
JoinWait findJoinOfParentRun(const StateSections& state, std::string_view runId, std::uint64_t generation) {
  bool matched = false;
  for (const DelegationJoin& join : ofRun<DelegationJoin>(state, runId, generation)) {
    matched = true;
    switch (join.outcome) {
      case JoinOutcome::Pending:
        return JoinWait::Waiting;
      case JoinOutcome::Satisfied:
        switch (join.continuationState) {
          case ContinuationState::Pending:
            return JoinWait::Waiting;
          case ContinuationState::Delivered:
            continue;
          case ContinuationState::NotRequired:
          case ContinuationState::Queued:
          case ContinuationState::Failed:
            return JoinWait::Conflict;
        }
        // Reached only when continuationState holds a value outside the listed enumerators.
        return JoinWait::Conflict;
      case JoinOutcome::Impossible:
      case JoinOutcome::Cancelled:
        return JoinWait::Conflict;
      case JoinOutcome::FireAndForget:
        continue;
    }
  }
  return matched ? JoinWait::Released : JoinWait::None;
}

// A run id unknown to the state is an error; a known run without a slot is left alone.
Result<void> settleSchedulerSlot(const DurableState& state, Scheduler& scheduler, std::string_view runId) {
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  const SchedulerSlot* slot = scheduler.find(runId);
  if (slot == nullptr) return {};
  switch (run.state) {
    case RunState::Starting:
    case RunState::Working:
      switch (slot->state) {
        case SchedulerSlotState::Queued:
          // A queued slot must be admitted before it can be marked started; if admission fails the
          // slot stays queued and that error is returned.
          if (auto r = scheduler.admitQueuedRun(runId); !r) return r;
          return scheduler.markSlotStarted(runId);
        case SchedulerSlotState::Admitted:
          return scheduler.markSlotStarted(runId);
        case SchedulerSlotState::Started:
          return {};
        case SchedulerSlotState::Blocked:
          return scheduler.unblockSlot(runId);
        case SchedulerSlotState::Finished:
          return fail(Error::SchedulerRunTerminal);
      }
      // Reached only for a slot state outside the listed enumerators.
      return {};
    default:
      break;
  }
  // Only a started slot is blocked; a queued, admitted or already blocked slot of a waiting run
  // stays as it is.
  if (isWaitingState(run.state)) {
    if (slot->state == SchedulerSlotState::Started) return scheduler.blockStartedSlot(runId);
    return {};
  }
  // An already finished slot is left alone, so settling a terminal run again returns success.
  if (isTerminalRunState(run.state) && slot->state != SchedulerSlotState::Finished) {
    return scheduler.finishSchedulerSlot(runId);
  }
  return {};  // queued, admitted, cancelling, reconciling: the slot stays
}

// The slot's state is read before the move so the undo step can put back exactly that state. Both
// closures hold a shared copy of the id, so they do not depend on the caller's buffer behind
// runId; the scheduler is captured by reference and must outlive the change.
Result<void> moveSlotInChange(StateChange& change, Scheduler& scheduler, std::string_view runId,
                              Result<void> (Scheduler::*move)(std::string_view)) {
  const SchedulerSlot* slot = scheduler.find(runId);
  if (slot == nullptr) return fail(Error::UnknownRun);
  const SchedulerSlotState before = slot->state;
  auto id = std::make_shared<const std::string>(runId);
  change.step([&scheduler, id, move] { return (scheduler.*move)(*id); },
              [&scheduler, id, before] { scheduler.putBackSlotState(*id, before); });
  return change.apply();
}

// Unlike settle, this creates a missing slot, but only for a run waiting on delegation; every
// other non-terminal run is left untouched.
Result<void> syncSchedulerSlot(const DurableState& state, Scheduler& scheduler, std::string_view runId) {
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  const SchedulerSlot* slot = scheduler.find(runId);
  if (isTerminalRunState(run.state)) {
    if (slot != nullptr && slot->state != SchedulerSlotState::Finished) return scheduler.finishSchedulerSlot(runId);
    return {};
  }
  if (run.state != RunState::WaitingOnDelegation) return {};
  const JoinWait wait = findJoinOfParentRun(state, run.id, run.generation);
  // A join that contradicts the wait the run is in marks the store as corrupt, and no slot is
  // touched.
  if (wait == JoinWait::Conflict) return fail(Error::CorruptStore);
  if (wait == JoinWait::Released) {
    if (slot == nullptr) {
      SchedulerSlot fresh = buildRunView(state, run);
      // A slot re-created for a parent resuming after delegation is not a cold start.
      fresh.coldStart = false;
      return scheduler.insertSchedulerSlotInState(fresh, SchedulerSlotState::Queued);
    }
    // A released parent's blocked slot goes back to the queue; queued, admitted or started slots
    // need no move.
    if (slot->state == SchedulerSlotState::Blocked) return scheduler.requeueBlockedSlot(runId);
    if (slot->state == SchedulerSlotState::Finished) return fail(Error::SchedulerRunTerminal);
    return {};
  }
  // Still waiting, or no join yet: a missing slot is inserted already blocked.
  if (slot == nullptr) {
    SchedulerSlot fresh = buildRunView(state, run);
    fresh.coldStart = false;
    return scheduler.insertSchedulerSlotInState(fresh, SchedulerSlotState::Blocked);
  }
  if (slot->state == SchedulerSlotState::Started) return scheduler.blockStartedSlot(runId);
  return {};
}

// The predecessor's slot is finished first so its place is free before the successor's slot is
// inserted; a failure to finish it is ignored, and a predecessor id not kUuidTextLength long is
// skipped.
Result<void> scheduleRun(const DurableState& state, Scheduler& scheduler, std::optional<std::string_view> predecessor,
                         std::string_view runId) {
  if (predecessor && predecessor->size() == kUuidTextLength) {
    const SchedulerSlot* previous = scheduler.find(*predecessor);
    if (previous != nullptr && previous->state != SchedulerSlotState::Finished) {
      (void)scheduler.finishSchedulerSlot(*predecessor);
    }
  }
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::CorruptStore);
  const Run& run = state.runs[*at];
  const auto taskAt = findIndex<Task>(state, run.taskId);
  // The run's task must exist and its latestRunId must resolve to a stored run; either gap is
  // reported as a corrupt store.
  if (!taskAt || !findIndex<Run>(state, state.tasks[*taskAt].latestRunId)) return fail(Error::CorruptStore);
  const SchedulerSlot* slot = scheduler.find(runId);
  if (isTerminalRunState(run.state)) {
    if (slot != nullptr && slot->state != SchedulerSlotState::Finished) return scheduler.finishSchedulerSlot(runId);
    return {};
  }
  // Only a queued or admitted run without a slot gets one; QueueFull is swallowed so the run stays
  // slotless while the caller sees success, and any other insert error is returned.
  if ((run.state == RunState::Queued || run.state == RunState::Admitted) && slot == nullptr) {
    auto inserted = scheduler.insertSchedulerSlot(buildRunView(state, run));
    if (!inserted && inserted.error() != Error::QueueFull) return inserted;
  }
  return {};
}

// The request must be answered and name a continuation run, and the parent must still be
// Interrupted at the generation the request records; then the parent's place is handed to the
// continuation through scheduleRun.
Result<void> scheduleContinuationRun(const DurableState& state, Scheduler& scheduler,
                                     const HumanInputRequest& request) {
  if (request.state != HumanInputState::Answered) return fail(Error::CorruptStore);
  const auto parentAt = findIndex<Run>(state, request.runId);
  if (!parentAt) return fail(Error::CorruptStore);
  const Run& parent = state.runs[*parentAt];
  if (!request.continuationRunId || parent.generation != request.runGeneration ||
      parent.state != RunState::Interrupted) {
    return fail(Error::CorruptStore);
  }
  return scheduleRun(state, scheduler, parent.id, *request.continuationRunId);
}

// Runs are visited in stored order, so slots follow run order; the first failure stops the rebuild
// and leaves the slots already restored in the scheduler.
Result<void> restoreRunScheduler(const DurableState& state, Scheduler& scheduler) {
  for (const Run& run : state.runs) {
    std::optional<SchedulerSlotState> slotState;
    bool cold = true;
    switch (run.state) {
      case RunState::Queued:
      case RunState::Admitted:
        slotState = SchedulerSlotState::Queued;
        break;
      // A reconciling run is restored as started, keeping its place.
      case RunState::Reconciling:
        slotState = SchedulerSlotState::Started;
        break;
      case RunState::WaitingOnDelegation: {
        const JoinWait wait = findJoinOfParentRun(state, run.id, run.generation);
        if (wait == JoinWait::Conflict) return fail(Error::CorruptStore);
        // No join or a waiting join leaves the parent blocked; only Released queues it.
        slotState = wait == JoinWait::Released ? SchedulerSlotState::Queued : SchedulerSlotState::Blocked;
        cold = false;
        break;
      }
      default:
        break;
    }
    // All other run states get no slot at start-up.
    if (!slotState) continue;
    // A stored id of another width would never match its own slot.
    if (run.id.size() != kUuidTextLength || run.workspaceId.size() != kUuidTextLength) return fail(Error::CorruptStore);
    SchedulerSlot slot = buildRunView(state, run);
    slot.coldStart = cold;
    if (auto r = scheduler.restoreSlot(slot, *slotState); !r) return r;
  }
  return {};
}

}  // namespace orvex::divida
