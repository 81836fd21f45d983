// The scheduler operations that read the state: slots built from stored
// runs or submitted tasks with the limits their crew, workflow run and
// delegation give them; the rule that brings a run's slot in line with the
// run's state; the delegation-join wait of a parent run; and the rebuild of
// the whole table at start-up.
//
// Not thread-safe: called with the state lock held (or during start-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/runs/scheduler.h"
#include "divida/state/state_change.h"

namespace orvex::divida {

// The delegation limits that apply to a run: those of the first delegation
// whose child tasks hold the run's task.
struct RunLineage {
  std::uint32_t specialistLimit = kMaxSlotLimit;  // capped at 4
  std::optional<std::string_view> roomId;          // only a 36-byte room id
};

// How a parent run stands with the delegation joins that name it.
enum class JoinWait : std::uint8_t { None, Waiting, Released, Conflict };

RunLineage resolveRunLineage(const StateSections& state, const Run& run);

// 4 without a crew, 1 for an unknown crew, else the crew's limit capped at 4.
std::uint32_t crewClassForSlot(const StateSections& state, std::optional<std::string_view> crewId);

// 4 without a workflow run, 1 when the run or its definition is unknown,
// else the definition's limit capped at 4.
std::uint32_t slotClassFromLinkedRecord(const StateSections& state, std::optional<std::string_view> workflowRunId);

// A queued, cold slot for `run` with its lineage and group limits.
SchedulerSlot buildRunView(const StateSections& state, const Run& run);

// A candidate slot for a task not yet created: the task id stands in for
// the run id; no destination room.
SchedulerSlot buildSubmissionSlot(const StateSections& state, std::string_view taskId, std::string_view workspaceId,
                                  std::optional<std::string_view> parentRunId, std::optional<std::string_view> crewId,
                                  std::optional<std::string_view> workflowRunId);

JoinWait findJoinOfParentRun(const StateSections& state, std::string_view runId, std::uint64_t generation);

// Brings the slot of `runId` in line with the run's state (nothing without
// a slot): admit and start, start or unblock a starting or working run;
// block a waiting or paused one; finish a terminal one. UnknownRun,
// SchedulerRunTerminal (a working run whose slot is finished), and the
// errors of the slot moves.
Result<void> settleSchedulerSlot(const DurableState& state, Scheduler& scheduler, std::string_view runId);

// Runs `move` on the slot of `runId` as a step of `change`, so that taking
// the change back puts the slot back too. UnknownRun without a slot, and
// the move's own errors.
Result<void> moveSlotInChange(StateChange& change, Scheduler& scheduler, std::string_view runId,
                              Result<void> (Scheduler::*move)(std::string_view));

// After a parent run's delegations changed: finish a terminal run's slot;
// for a run waiting on delegation, requeue or block its slot (creating it
// when missing) by its joins. UnknownRun, CorruptStore, SchedulerRunTerminal,
// InvalidRuntimeAdmission, QueueFull.
Result<void> syncSchedulerSlot(const DurableState& state, Scheduler& scheduler, std::string_view runId);

// Hands a place over from `predecessor` (finished) to run `runId` (queued
// when it has no slot yet; a full queue leaves it without one).
// CorruptStore, InvalidRuntimeAdmission.
Result<void> scheduleRun(const DurableState& state, Scheduler& scheduler, std::optional<std::string_view> predecessor,
                         std::string_view runId);

// scheduleRun for the continuation run of an answered human input request
// whose parent run was interrupted for it. CorruptStore otherwise.
Result<void> scheduleContinuationRun(const DurableState& state, Scheduler& scheduler,
                                     const HumanInputRequest& request);

// The start-up rebuild, in run order: queued and admitted runs get queued
// slots, reconciling runs started ones, runs waiting on delegation blocked
// or queued ones by their joins (not cold). InvalidRuntimeAdmission,
// DuplicateRun, QueueFull, CorruptStore.
Result<void> restoreRunScheduler(const DurableState& state, Scheduler& scheduler);

}  // namespace orvex::divida
