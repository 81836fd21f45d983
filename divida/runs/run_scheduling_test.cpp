// Scheduler operations over the state: slots built from runs with their
// lineage and group limits, the join wait of a parent run, the settle and
// sync rules, and the start-up rebuild.
#include "divida/runs/run_scheduling.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "divida/base/io.h"
#include "divida/runs/run_transition.h"

namespace orvex::divida {
namespace {
namespace run_scheduling_test {

using enum SchedulerSlotState;

// Builds a 36-byte id from n, zero-padded to 12 digits after a fixed prefix, so every test id has
// kUuidTextLength; for example 7 gives an id ending in 000000000007.
std::string idOf(std::size_t n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
  return std::string(id, 36);
}

// Turns a result into "ok" or the error's name, so cases can compare outcomes as strings.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Each test gets a fresh state and scheduler; addRun keeps tasks, runs and both id indexes in step
// as stored records would be.
class RunScheduling : public ::testing::Test {
 public:
  // Run n of task n in workspace n, generation 1.
  divida::Run& addRun(std::size_t n, RunState runState) {
    // Task and workspace ids are offset by 10000 and 20000 from n so they never collide with run
    // ids, and the task's latestRunId points at the new run as scheduleRun requires.
    Task task;
    task.id = idOf(10000 + n);
    task.workspaceId = idOf(20000 + n);
    task.latestRunId = idOf(n);
    state.tasks.push_back(task);
    EXPECT_TRUE(state.taskIndex.insert(std::span<const Task>(state.tasks), state.tasks.back().id,
                                       state.tasks.size() - 1));
    divida::Run run;
    run.id = idOf(n);
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.generation = 1;
    run.state = runState;
    EXPECT_TRUE(appendRun(state, run));
    // The reference points into state.runs, so a later addRun may invalidate it.
    return state.runs.back();
  }

  // Join ids count up from 30000 by the number of joins already stored, so joins in one test get
  // distinct ids.
  DelegationJoin& addJoin(std::size_t parent, std::uint64_t generation, JoinOutcome outcome,
                          ContinuationState continuation = ContinuationState::NotRequired) {
    DelegationJoin join;
    join.id = idOf(30000 + state.delegationJoins.size());
    join.parentRunId = idOf(parent);
    join.parentRunGeneration = generation;
    join.outcome = outcome;
    join.continuationState = continuation;
    state.delegationJoins.push_back(join);
    return state.delegationJoins.back();
  }

  PosixIo io;
  DurableState state{io};
  Scheduler scheduler;
};

TEST_F(RunScheduling, LineageTakesTheFirstDelegationHoldingTheTask) {
  auto& run = addRun(1, RunState::Queued);
  run.parentRunId = idOf(99).substr(0, 35);  // not 36 bytes: no parent in the slot
  // No delegation names the task yet, so the lineage defaults give the top room limit.
  EXPECT_EQ(buildRunView(state, run).destinationRoomLimit, 4u);
  EXPECT_FALSE(buildRunView(state, run).parentRunId.present());

  struct Case {
    std::uint32_t limit;
    std::string room;
    std::uint32_t expectedLimit;
    bool roomKept;
  };
  // Each case stores two delegations holding the task, and only the first one's limit counts: 9 is
  // capped to 4, 0 passes through, and a room id that is not 36 bytes is dropped while its limit
  // still applies.
  for (const Case& c : {Case{2, idOf(500), 2, true}, Case{9, idOf(500), 4, true}, Case{0, idOf(500), 0, true},
                       Case{3, "short-room", 3, false}}) {
    state.delegations.clear();
    Delegation first;
    first.childTaskIds = {idOf(777), run.taskId};
    first.specialistConcurrencyLimit = c.limit;
    first.destinationRoomId = c.room;
    Delegation second = first;
    // The second delegation differs only in its limit of 1, so a result of 1 would show the wrong
    // delegation was read.
    second.specialistConcurrencyLimit = 1;
    state.delegations = {first, second};
    const SchedulerSlot slot = buildRunView(state, run);
    EXPECT_EQ(slot.destinationRoomLimit, c.expectedLimit);
    EXPECT_EQ(slot.destinationRoomId.present(), c.roomKept);
  }
}

TEST_F(RunScheduling, CrewAndWorkflowLimits) {
  Crew crew;
  crew.id = idOf(600);
  crew.maximumConcurrentRuns = 2;
  state.crews.push_back(crew);
  // Crew limit 2 is used as is, 9 is capped to 4, and an unknown crew gets 1.
  EXPECT_EQ(crewClassForSlot(state, std::nullopt), 4u);
  EXPECT_EQ(crewClassForSlot(state, std::string_view(idOf(600))), 2u);
  EXPECT_EQ(crewClassForSlot(state, std::string_view(idOf(601))), 1u);
  state.crews[0].maximumConcurrentRuns = 9;
  EXPECT_EQ(crewClassForSlot(state, std::string_view(idOf(600))), 4u);

  WorkflowDefinition definition;
  definition.id = idOf(700);
  definition.revision = 3;
  definition.maximumConcurrentRuns = 3;
  state.workflowDefinitions.push_back(definition);
  WorkflowRun workflowRun;
  workflowRun.id = idOf(701);
  workflowRun.definitionId = definition.id;
  workflowRun.definitionRevision = 3;
  state.workflowRuns.push_back(workflowRun);
  EXPECT_EQ(slotClassFromLinkedRecord(state, std::nullopt), 4u);
  // The workflow run's revision 3 matches the stored definition, so its limit of 3 is used.
  EXPECT_EQ(slotClassFromLinkedRecord(state, std::string_view(idOf(701))), 3u);
  EXPECT_EQ(slotClassFromLinkedRecord(state, std::string_view(idOf(702))), 1u);  // no such workflow run
  state.workflowRuns[0].definitionRevision = 4;
  EXPECT_EQ(slotClassFromLinkedRecord(state, std::string_view(idOf(701))), 1u);  // no such definition
}

TEST_F(RunScheduling, JoinWaitOfAParentRun) {
  using O = JoinOutcome;
  using C = ContinuationState;
  struct Join {
    std::uint64_t generation;
    O outcome;
    C continuation;
  };
  struct Case {
    std::string_view what;
    std::vector<Join> joins;
    JoinWait expected;
  };
  // Every join is added for parent run 1 and asked about at generation 1, so a generation-2 join
  // is never read. The last two cases show that the first deciding join wins: a fire-and-forget
  // join ahead of a pending one is skipped, and a pending join ahead of an impossible one still
  // gives Waiting.
  const std::vector<Case> cases = {
      {"no joins", {}, JoinWait::None},
      {"pending", {{1, O::Pending, C::NotRequired}}, JoinWait::Waiting},
      {"satisfied, delivered", {{1, O::Satisfied, C::Delivered}}, JoinWait::Released},
      {"fire and forget", {{1, O::FireAndForget, C::NotRequired}}, JoinWait::Released},
      {"satisfied, continuation pending", {{1, O::Satisfied, C::Pending}}, JoinWait::Waiting},
      {"impossible", {{1, O::Impossible, C::NotRequired}}, JoinWait::Conflict},
      {"cancelled", {{1, O::Cancelled, C::NotRequired}}, JoinWait::Conflict},
      {"satisfied, queued", {{1, O::Satisfied, C::Queued}}, JoinWait::Conflict},
      {"another generation is ignored", {{2, O::Impossible, C::NotRequired}}, JoinWait::None},
      {"fire and forget then pending", {{1, O::FireAndForget, C::NotRequired}, {1, O::Pending, C::NotRequired}},
       JoinWait::Waiting},
      {"pending decides before impossible", {{1, O::Pending, C::NotRequired}, {1, O::Impossible, C::NotRequired}},
       JoinWait::Waiting},
  };
  for (const auto& c : cases) {
    state.delegationJoins.clear();
    for (const Join& j : c.joins) addJoin(1, j.generation, j.outcome, j.continuation);
    EXPECT_EQ(findJoinOfParentRun(state, idOf(1), 1), c.expected) << c.what;
  }
}

TEST_F(RunScheduling, SettleFollowsTheRunState) {
  struct Case {
    RunState run;
    SchedulerSlotState slot;
    std::string_view expected;
    SchedulerSlotState after;
  };
  // Paused with a queued slot stays queued, cancelling keeps a started slot, Lost finishes it, and
  // a succeeded run's finished slot is left alone without error.
  const std::vector<Case> cases = {
      {RunState::Working, Queued, "ok", Started},
      {RunState::Starting, Admitted, "ok", Started},
      {RunState::Working, Blocked, "ok", Started},
      {RunState::Working, Finished, "SchedulerRunTerminal", Finished},
      {RunState::WaitingForUser, Started, "ok", Blocked},
      {RunState::Paused, Queued, "ok", Queued},
      {RunState::Cancelling, Started, "ok", Started},
      {RunState::Lost, Started, "ok", Finished},
      {RunState::Succeeded, Finished, "ok", Finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(records::enumName(c.run)) + " / slot " + std::to_string(static_cast<int>(c.slot)));
    // Each case clears runs, tasks, indexes and the scheduler, so run 1's id is fresh each time.
    state.runs.clear();
    state.tasks.clear();
    state.runIndex.clear();
    state.taskIndex.clear();
    scheduler = Scheduler{};
    const auto& run = addRun(1, c.run);
    ASSERT_TRUE(scheduler.insertSchedulerSlotInState(buildRunView(state, run), c.slot));
    EXPECT_EQ(outcome(settleSchedulerSlot(state, scheduler, idOf(1))), c.expected);
    EXPECT_EQ(scheduler.find(idOf(1))->state, c.after);
  }
  // After the loop only run 1 exists, so settling run 2 fails before any slot is looked at.
  EXPECT_EQ(outcome(settleSchedulerSlot(state, scheduler, idOf(2))), "UnknownRun");
}

TEST_F(RunScheduling, SyncByTheJoinsOfAWaitingParent) {
  // One parent is taken through the rules in sequence: no join, a delivered join, then an added
  // impossible join, then a terminal state.
  auto& parent = addRun(1, RunState::WaitingOnDelegation);
  (void)parent;
  // Open (no join yet): a missing slot is created blocked and not cold.
  ASSERT_TRUE(syncSchedulerSlot(state, scheduler, idOf(1)));
  EXPECT_EQ(scheduler.find(idOf(1))->state, Blocked);
  EXPECT_FALSE(scheduler.find(idOf(1))->coldStart);
  // Released: the blocked slot is queued again.
  addJoin(1, 1, JoinOutcome::Satisfied, ContinuationState::Delivered);
  ASSERT_TRUE(syncSchedulerSlot(state, scheduler, idOf(1)));
  EXPECT_EQ(scheduler.find(idOf(1))->state, Queued);
  // Conflict: the store contradicts itself.
  addJoin(1, 1, JoinOutcome::Impossible);
  EXPECT_EQ(outcome(syncSchedulerSlot(state, scheduler, idOf(1))), "CorruptStore");
  // A terminal run's slot is finished.
  state.runs[0].state = RunState::Failed;
  ASSERT_TRUE(syncSchedulerSlot(state, scheduler, idOf(1)));
  EXPECT_EQ(scheduler.find(idOf(1))->state, Finished);
}

TEST_F(RunScheduling, ScheduleRunHandsThePlaceOver) {
  // Run 1 is the interrupted predecessor holding a started slot, and run 2 its queued successor.
  addRun(1, RunState::Interrupted);
  addRun(2, RunState::Queued);
  ASSERT_TRUE(scheduler.insertSchedulerSlotInState(buildRunView(state, state.runs[0]), Started));
  ASSERT_TRUE(scheduleRun(state, scheduler, std::string_view(idOf(1)), idOf(2)));
  // The predecessor's slot finished, and the new slot took its place.
  ASSERT_EQ(scheduler.slots().size(), 1u);
  EXPECT_EQ(scheduler.find(idOf(1)), nullptr);
  ASSERT_NE(scheduler.find(idOf(2)), nullptr);
  EXPECT_EQ(scheduler.find(idOf(2))->state, Queued);
  // Run 3 was never added, so the missing run is reported as a corrupt store rather than an
  // unknown run.
  EXPECT_EQ(outcome(scheduleRun(state, scheduler, std::nullopt, idOf(3))), "CorruptStore");

  // A full queue leaves the continuation without a slot, without an error.
  Scheduler full;
  // A queue limit of zero makes the insert fail with QueueFull, which scheduleRun swallows.
  full.limits.maxQueuedTasks = 0;
  EXPECT_EQ(outcome(scheduleRun(state, full, std::nullopt, idOf(2))), "ok");
  EXPECT_EQ(full.find(idOf(2)), nullptr);

  // The request points back at run 1, interrupted at generation 1, and names run 2; afterwards a
  // pending state and then a mismatched generation each fail the checks.
  HumanInputRequest request;
  request.runId = idOf(1);
  request.runGeneration = 1;
  request.state = HumanInputState::Answered;
  request.continuationRunId = idOf(2);
  // Run 1 has no slot in this scheduler, so the predecessor step finds nothing to finish.
  Scheduler fresh;
  ASSERT_TRUE(scheduleContinuationRun(state, fresh, request));
  ASSERT_NE(fresh.find(idOf(2)), nullptr);
  EXPECT_EQ(fresh.find(idOf(2))->state, Queued);
  request.state = HumanInputState::Pending;
  EXPECT_EQ(outcome(scheduleContinuationRun(state, fresh, request)), "CorruptStore");
  request.state = HumanInputState::Answered;
  request.runGeneration = 2;
  EXPECT_EQ(outcome(scheduleContinuationRun(state, fresh, request)), "CorruptStore");
}

TEST_F(RunScheduling, StartUpRebuild) {
  // Seven runs cover each restore rule: the succeeded, waiting-for-user and lost runs get no slot,
  // leaving four slots in run order.
  addRun(1, RunState::Admitted);
  addRun(2, RunState::Reconciling);
  addRun(3, RunState::Succeeded);
  addRun(4, RunState::WaitingForUser);
  addRun(5, RunState::WaitingOnDelegation);  // no join: blocked
  addRun(6, RunState::WaitingOnDelegation);
  addJoin(6, 1, JoinOutcome::FireAndForget);  // released: queued
  addRun(7, RunState::Lost);
  ASSERT_TRUE(restoreRunScheduler(state, scheduler));
  const auto slots = scheduler.slots();
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_TRUE(slots[0].runId.equals(idOf(1)));
  EXPECT_EQ(slots[0].state, Queued);
  EXPECT_TRUE(slots[0].coldStart);
  // Reconciling run 2 is restored started and still cold, while both delegation waiters are not
  // cold.
  EXPECT_EQ(slots[1].state, Started);
  EXPECT_TRUE(slots[1].coldStart);
  EXPECT_EQ(slots[2].state, Blocked);
  EXPECT_FALSE(slots[2].coldStart);
  EXPECT_EQ(slots[3].state, Queued);
  EXPECT_FALSE(slots[3].coldStart);

  // Each spoiler is added on top of the state above, then restore runs on a new scheduler.
  struct Case {
    std::string_view what;
    void (*spoil)(RunScheduling&);
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"a join that should have let the parent go", [](RunScheduling& t) { t.addJoin(5, 1, JoinOutcome::Cancelled); },
       "CorruptStore"},
      {"a delegation limit of zero",
       [](RunScheduling& t) {
         // A delegation holding run 1's task with limit 0 gives that slot a zero room limit, which
         // the scheduler refuses when restoring.
         Delegation d;
         d.childTaskIds = {t.state.runs[0].taskId};
         d.specialistConcurrencyLimit = 0;
         t.state.delegations.push_back(d);
       },
       "InvalidRuntimeAdmission"},
      {"more than 104 restorable runs",
       [](RunScheduling& t) {
         // Adding 101 queued runs to the four restorable runs makes 105.
         for (std::size_t n = 100; n < 201; ++n) t.addRun(n, RunState::Queued);
       },
       "QueueFull"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Trims joins back to run 6's fire-and-forget join and drops delegations, so each case adds
    // its fault to the same base.
    state.delegationJoins.resize(1);
    state.delegations.clear();
    c.spoil(*this);
    Scheduler again;
    EXPECT_EQ(outcome(restoreRunScheduler(state, again)), c.expected);
  }
}

}  // namespace run_scheduling_test
}  // namespace
}  // namespace orvex::divida
