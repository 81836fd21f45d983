// Step reconciliation over a real store: runs started by startWorkflowRun,
// delegations stored beside them as a client's would be, each pass's
// changes, events and counts, and records the pass cannot take skipped
// while the rest goes on.
#include "divida/orchestration/workflow_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/orchestration/workflow_start.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"

namespace orvex::divida {
namespace {

using testing::idOf;
using testing::workflowStep;

constexpr std::int64_t kStartMs = 1000;
constexpr std::int64_t kPassMs = 2000;

class StepReconciliationTest : public ::testing::Test {
 protected:
  StepReconciliationTest() {
    // "a", then "b" after "a", and "c" with nothing before it.
    state().workflowDefinitions.push_back(testing::workflowDefinition(
        {workflowStep("a"), workflowStep("b", {"a"}), workflowStep("c")}, 4));
  }

  DurableState& state() { return *f.state; }

  // Starts a run of the definition under `key` (roots "a" and "c"
  // runnable, "b" blocked) and answers its id.
  std::string startRun(const std::string& key) {
    WorkflowStartRequest request;
    request.protocolMajor = 1;
    request.definitionId = idOf(300);
    request.definitionRevision = 1;
    request.idempotencyKey = key;
    auto started = startWorkflowRun(state(), request, controlApiActor(), kStartMs);
    EXPECT_TRUE(started) << errorName(started.error());
    return started ? started->run.id : std::string();
  }

  void delegate(std::size_t n, const std::string& workflowRunId, std::optional<std::string> stepId,
                DelegationState s) {
    state().delegations.push_back(testing::stepDelegation(n, workflowRunId, std::move(stepId), s));
  }

  const WorkflowStepRun& stepRun(const std::string& workflowRunId, const std::string& stepId) {
    for (const WorkflowStepRun& s : state().workflowStepRuns) {
      if (s.workflowRunId == workflowRunId && s.stepId == stepId) return s;
    }
    throw std::runtime_error("no step run " + stepId);
  }
  const WorkflowRun& run(const std::string& id) {
    for (const WorkflowRun& r : state().workflowRuns) {
      if (r.id == id) return r;
    }
    throw std::runtime_error("no run");
  }

  StepReconciliation pass() {
    auto done = reconcileWorkflowSteps(state(), kPassMs);
    EXPECT_TRUE(done) << errorName(done.error());
    return done ? *done : StepReconciliation{};
  }

  testing::StoreFixture f;
};

TEST_F(StepReconciliationTest, ARunningDelegationMakesItsStepWaitAndTheRunWaitInTheSamePass) {
  const std::string id = startRun("k1");
  delegate(0, id, "a", DelegationState::Running);
  // Naming the run without a step binds nothing.
  delegate(1, id, std::nullopt, DelegationState::Completed);
  const std::size_t events = state().events.size();

  const StepReconciliation done = pass();
  EXPECT_EQ(done.changes, 2u);
  EXPECT_EQ(done.skipped, 0u);
  EXPECT_EQ(stepRun(id, "a"), (WorkflowStepRun{id, "a", 1, StepRunState::Waiting, {idOf(500)}, {idOf(700)}, kPassMs}));
  EXPECT_EQ(run(id).state, WorkflowRunState::WaitingOnDelegation);
  EXPECT_EQ(run(id).currentStepIds, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(run(id).taskIds, std::vector<std::string>{idOf(500)});
  EXPECT_EQ(run(id).finishedAtMs, std::nullopt);

  ASSERT_EQ(state().events.size(), events + 2);
  const Event& stepEvent = state().events[events];
  EXPECT_EQ(stepEvent.kind, EventKind::WorkflowStepRunChanged);
  EXPECT_EQ(stepEvent.summary, kStepReconciledFromDelegationSummary);
  EXPECT_EQ(stepEvent.correlationId, id);
  EXPECT_EQ(stepEvent.causationId, idOf(700));
  EXPECT_EQ(stepEvent.changes, std::vector<EventChange>{EventChange{stepRun(id, "a")}});
  const Event& runEvent = state().events[events + 1];
  EXPECT_EQ(runEvent.summary, kRunReconciledFromStepsSummary);
  EXPECT_EQ(runEvent.causationId, idOf(300));
  EXPECT_EQ(runEvent.changes, std::vector<EventChange>{EventChange{run(id)}});

  // Nothing new: no change and no event.
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(pass().changes, 0u);
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(StepReconciliationTest, DependentStepsFollowAndTheRunSucceedsWhenEveryStepHasEnded) {
  const std::string id = startRun("k1");
  delegate(0, id, "a", DelegationState::Completed);
  delegate(1, id, "c", DelegationState::Completed);
  EXPECT_EQ(pass().changes, 4u);  // a, c, b runnable, the run
  EXPECT_EQ(stepRun(id, "b").state, StepRunState::Runnable);
  EXPECT_EQ(stepRun(id, "b").updatedAtMs, kPassMs);
  EXPECT_EQ(run(id).state, WorkflowRunState::Running);
  EXPECT_EQ(run(id).currentStepIds, std::vector<std::string>{"b"});

  delegate(2, id, "b", DelegationState::Completed);
  EXPECT_EQ(pass().changes, 2u);
  const WorkflowRun& done = run(id);
  EXPECT_EQ(done.state, WorkflowRunState::Succeeded);
  EXPECT_EQ(done.finishedAtMs, kPassMs);
  EXPECT_EQ(done.terminalOutcome, "succeeded");
  EXPECT_EQ(done.currentStepIds, std::vector<std::string>{});
  EXPECT_EQ(done.taskIds, (std::vector<std::string>{idOf(500), idOf(502), idOf(501)}));
}

TEST_F(StepReconciliationTest, AFailedOrCancelledStepEndsTheRunAtOnce) {
  for (const auto& [delegation, outcome] : {std::pair{DelegationState::Expired, WorkflowRunState::Failed},
                                            std::pair{DelegationState::Cancelled, WorkflowRunState::Cancelled}}) {
    const std::string id = startRun("k" + std::to_string(static_cast<int>(delegation)));
    delegate(state().delegations.size(), id, "a", DelegationState::Running);
    delegate(state().delegations.size(), id, "c", delegation);
    pass();
    EXPECT_EQ(run(id).state, outcome);
    EXPECT_EQ(run(id).terminalOutcome, records::enumName(outcome));
    EXPECT_EQ(run(id).currentStepIds, std::vector<std::string>{"a"});
    // An ended run is not reconciled again, whatever its steps do.
    state().delegations[state().delegations.size() - 2].state = DelegationState::Completed;
    pass();
    EXPECT_EQ(stepRun(id, "a").state, StepRunState::Succeeded);
    EXPECT_EQ(run(id).state, outcome);
  }
}

TEST_F(StepReconciliationTest, ADelegationMovesAStepRunOnlyAlongTheChangesAStepRunCanMake) {
  struct Case {
    StepRunState from;
    DelegationState delegation;
    StepRunState expected;  // `from` when the move is refused
  };
  using S = StepRunState;
  using D = DelegationState;
  const std::vector<Case> cases = {
      {S::Runnable, D::Offered, S::Queued},    {S::Runnable, D::Completed, S::Succeeded},
      {S::Queued, D::Running, S::Waiting},     {S::Queued, D::Queued, S::Queued},
      {S::Waiting, D::Queued, S::Queued},      {S::Running, D::Failed, S::Failed},
      {S::Blocked, D::Cancelled, S::Cancelled}, {S::Blocked, D::Completed, S::Blocked},
      {S::Blocked, D::Running, S::Blocked},    {S::Succeeded, D::Failed, S::Succeeded},
      {S::Skipped, D::Cancelled, S::Skipped},  {S::Cancelled, D::Running, S::Cancelled},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    const std::string id = startRun("k" + std::to_string(k));
    for (WorkflowStepRun& s : state().workflowStepRuns) {
      if (s.workflowRunId == id && s.stepId == "b") s.state = c.from;
    }
    delegate(k, id, "b", c.delegation);
    const StepReconciliation done = pass();
    EXPECT_EQ(stepRun(id, "b").state, c.expected);
    EXPECT_EQ(done.skipped, c.expected == c.from && c.from != S::Queued ? 1u : 0u);
    // Neither this case's delegation nor its run is taken again.
    state().delegations.back().workflowStepId.reset();
    state().workflowRuns.back().state = WorkflowRunState::Cancelled;
  }
}

TEST_F(StepReconciliationTest, RecordsThePassCannotTakeAreSkippedAndTheRestGoesOn) {
  const std::string id = startRun("k1");
  const std::string proposed = startRun("k2");
  const std::string orphan = startRun("k3");
  for (WorkflowRun& r : state().workflowRuns) {
    if (r.id == proposed) {
      r.state = WorkflowRunState::WaitingForApproval;
      r.currentStepIds.clear();
    }
    if (r.id == orphan) r.definitionRevision = 9;  // no such definition
  }
  for (WorkflowStepRun& s : state().workflowStepRuns) {
    if (s.workflowRunId == proposed) s.state = StepRunState::Blocked;
  }
  delegate(0, id, "b", DelegationState::Completed);          // b is blocked
  delegate(1, id, "zz", DelegationState::Running);           // no such step run
  delegate(2, proposed, "a", DelegationState::Cancelled);    // a proposal's steps wait for its approval
  delegate(3, id, "a", DelegationState::Running);            // taken
  delegate(4, id, "a", DelegationState::Running);            // a is bound to delegation 3 by now
  delegate(5, id, "c", DelegationState::Offered);            // taken

  const std::string orphanBefore = records::toJson(run(orphan));
  const StepReconciliation done = pass();
  EXPECT_EQ(done.skipped, 5u);  // four delegations and the run without its definition
  EXPECT_EQ(done.changes, 3u);
  EXPECT_EQ(stepRun(id, "b").state, StepRunState::Blocked);
  EXPECT_EQ(stepRun(proposed, "a").state, StepRunState::Blocked);
  EXPECT_EQ(stepRun(id, "a").delegationIds, std::vector<std::string>{idOf(703)});
  EXPECT_EQ(stepRun(id, "c").state, StepRunState::Queued);
  EXPECT_EQ(run(id).state, WorkflowRunState::WaitingOnDelegation);
  EXPECT_EQ(run(proposed).state, WorkflowRunState::WaitingForApproval);
  EXPECT_EQ(records::toJson(run(orphan)), orphanBefore);
}

TEST_F(StepReconciliationTest, ABlockedRootLeftOutAtStartBecomesRunnable) {
  const std::string id = startRun("k1");
  for (WorkflowStepRun& s : state().workflowStepRuns) {
    if (s.stepId == "c") s.state = StepRunState::Blocked;
  }
  state().workflowRuns[0].currentStepIds = {"a"};
  EXPECT_EQ(pass().changes, 2u);
  EXPECT_EQ(stepRun(id, "c").state, StepRunState::Runnable);
  EXPECT_EQ(state().events.back().summary, kRunReconciledFromStepsSummary);
}

TEST_F(StepReconciliationTest, LostDurabilityEndsThePassBeforeAnything) {
  const std::string id = startRun("k1");
  delegate(0, id, "a", DelegationState::Running);
  state().durabilityLost = true;
  auto done = reconcileWorkflowSteps(state(), kPassMs);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Error::DurabilityUnavailable);
  EXPECT_EQ(stepRun(id, "a").state, StepRunState::Runnable);
}

}  // namespace
}  // namespace orvex::divida
