// Step reconciliation over a real store: runs started by startWorkflowRun
// through an attachment, delegations of their steps stored beside them as
// a client's would be (with their parent and child runs), each pass's
// changes, events and counts, and records the pass cannot take skipped
// while the rest goes on. Every state committed loads again.
#include "divida/orchestration/workflow_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/delegation/workflow_proposals.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"

namespace orvex::divida {
namespace {

using testing::delegationStep;
using testing::idOf;

constexpr std::int64_t kStartMs = 1000;
constexpr std::int64_t kPassMs = 2000;

// A definition whose steps delegate, offered through an attachment.
struct StepWorld {
  StepWorld() {
    // "a", then "b" after "a", and "c" with nothing before it.
    state().workflowDefinitions.push_back(testing::workflowDefinition(
        {delegationStep("a"), delegationStep("b", {"a"}), delegationStep("c")}, 4));
    state().workflowAttachments.push_back(testing::stepDelegationAttachment());
  }

  DurableState& state() { return *f.state; }

  // Starts a run of the definition under `key` (roots "a" and "c"
  // runnable, "b" blocked) and answers its id.
  std::string startRun(const std::string& key) {
    auto started = startWorkflowRun(state(), startRequest(key), controlApiActor(), kStartMs);
    EXPECT_TRUE(started) << errorName(started.error());
    return started ? started->run.id : std::string();
  }

  // Has the parent agent propose a run under `key` (waiting for approval,
  // every step blocked) from the run that works for `proposerRunOf`, and
  // answers its id.
  std::string proposeRun(const std::string& key, const std::string& proposerRunOf) {
    const Run proposer = testing::stepParentRun(state(), proposerRunOf);
    const InvocationActor actor{InvocationActorKind::AttachedAgent,
                                proposer.orchestrationAuthority->agentDefinitionId,
                                proposer.orchestrationAuthority->agentDefinitionRevision,
                                proposer.id,
                                proposer.generation,
                                WorkflowTriggerKind::Manual,
                                false};
    auto proposed = proposeWorkflowInvocation(state(), startRequest(key), actor, kStartMs);
    EXPECT_TRUE(proposed) << errorName(proposed.error());
    return proposed ? proposed->run.id : std::string();
  }

  static WorkflowStartRequest startRequest(const std::string& key) {
    const WorkflowAttachment attachment = testing::stepDelegationAttachment();
    WorkflowStartRequest request;
    request.protocolMajor = 1;
    request.attachmentId = attachment.id;
    request.attachmentRevision = attachment.revision;
    request.idempotencyKey = key;
    return request;
  }

  void delegate(std::size_t n, const std::string& workflowRunId, std::optional<std::string> stepId,
                DelegationState s) {
    testing::addStepDelegation(state(), n, workflowRunId, std::move(stepId), s);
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

class StepReconciliationTest : public ::testing::Test, protected StepWorld {};

TEST_F(StepReconciliationTest, ARunningDelegationMakesItsStepWaitAndTheRunWaitInTheSamePass) {
  const std::string id = startRun("k1");
  delegate(0, id, "a", DelegationState::Running);
  // A delegation of the same parent run bound to no step binds nothing.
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
    testing::settleStepDelegation(state(), state().delegations.size() - 2, DelegationState::Completed);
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
    // A world of its own: no earlier case's delegation is taken again.
    StepWorld w;
    const std::string id = w.startRun("k" + std::to_string(k));
    for (WorkflowStepRun& s : w.state().workflowStepRuns) {
      if (s.workflowRunId == id && s.stepId == "b") s.state = c.from;
    }
    w.delegate(k, id, "b", c.delegation);
    const StepReconciliation done = w.pass();
    EXPECT_EQ(w.stepRun(id, "b").state, c.expected);
    EXPECT_EQ(done.skipped, c.expected == c.from && c.from != S::Queued ? 1u : 0u);
  }
}

// Each record held here loads: the pass meets them in a store that a
// restart would read back.
TEST_F(StepReconciliationTest, RecordsThePassCannotTakeAreSkippedAndTheRestGoesOn) {
  const std::string id = startRun("k1");
  const std::string proposed = proposeRun("k2", id);
  const std::string orphan = startRun("k3");
  // The orphan has lost the step run of "c".
  std::erase_if(state().workflowStepRuns,
                [&](const WorkflowStepRun& s) { return s.workflowRunId == orphan && s.stepId == "c"; });
  delegate(0, id, "b", DelegationState::Completed);          // b is blocked
  delegate(1, orphan, "c", DelegationState::Running);        // no such step run
  delegate(2, proposed, "a", DelegationState::Cancelled);    // a proposal's steps wait for its approval
  delegate(3, id, "a", DelegationState::Running);            // taken
  delegate(4, id, "a", DelegationState::Running);            // a is bound to delegation 3 by now
  delegate(5, id, "c", DelegationState::Offered);            // taken

  const std::string orphanBefore = records::toJson(run(orphan));
  const StepReconciliation done = pass();
  EXPECT_EQ(done.skipped, 5u);  // four delegations and the run without all its step runs
  EXPECT_EQ(done.changes, 3u);
  EXPECT_EQ(stepRun(id, "b").state, StepRunState::Blocked);
  EXPECT_EQ(stepRun(proposed, "a").state, StepRunState::Blocked);
  EXPECT_EQ(stepRun(id, "a").delegationIds, std::vector<std::string>{idOf(703)});
  EXPECT_EQ(stepRun(id, "c").state, StepRunState::Queued);
  EXPECT_EQ(run(id).state, WorkflowRunState::WaitingOnDelegation);
  EXPECT_EQ(run(proposed).state, WorkflowRunState::WaitingForApproval);
  EXPECT_EQ(records::toJson(run(orphan)), orphanBefore);
  EXPECT_TRUE(testing::newestCommitLoads(f));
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
