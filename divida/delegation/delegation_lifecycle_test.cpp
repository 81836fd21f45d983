// The life of delegations over a real store: a parent run waiting on a
// join whose members follow their child runs, settle the join by each
// policy, expire by deadline, move by request and are cancelled with the
// parent. Every commit made must load again.
#include "divida/delegation/delegation_lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "divida/delegation/join_reevaluation.h"
#include "divida/delegation/testing/waiting_parent.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_commands.h"
#include "divida/state/loader.h"
#include "divida/state/state_lookups.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

using testing::detail::kT0;
using enum DelegationState;

constexpr std::int64_t kNow = kT0 + 10'000;

class WaitingParent : public ::testing::Test {
 protected:
  void load(std::size_t members, JoinPolicy policy = JoinPolicy::All, std::uint32_t quorum = 0,
            std::vector<CancellationPolicy> cancellation = {}) {
    const testing::WaitingParentShape shape{members, policy, quorum, std::move(cancellation)};
    ASSERT_TRUE(decodeState(state(), testing::documentText(testing::waitingParentState(shape))));
    store.io.fixedWallClockMs = kNow;
  }

  DurableState& state() { return *store.state; }
  const divida::Run& run(const std::string& id) { return state().runs[*findIndex<divida::Run>(state(), id)]; }
  const Task& task(const std::string& id) { return state().tasks[*findIndex<Task>(state(), id)]; }
  const divida::Run& parent() { return run(testing::waitingParentRunId()); }
  const Delegation& member(std::size_t k) { return *findRecord<Delegation>(state(), testing::memberDelegationId(k)); }
  const DelegationJoin& join() { return state().delegationJoins[0]; }

  // The child run of member `k` moved to `s` by hand, as its agent would
  // have moved it, its task with it.
  void moveChild(std::size_t k, RunState s, std::string summary = "child done") {
    divida::Run& r = state().runs[*findIndex<divida::Run>(state(), testing::memberChildRunId(k))];
    Task& t = state().tasks[*findIndex<Task>(state(), testing::memberChildTaskId(k))];
    r.state = s;
    t.state = taskStateForRun(s);
    if (isTerminalRunState(s)) {
      r.finishedAtMs = kNow - 5;
      r.resultSummary = std::move(summary);
      t.completedAtMs = kNow - 5;
      t.resultSummary = r.resultSummary;
    }
  }

  testing::StoreFixture store;
};

TEST_F(WaitingParent, TheShapedStateLoads) {
  load(3);
  EXPECT_EQ(parent().state, RunState::WaitingOnDelegation);
  EXPECT_EQ(join().delegationIds.size(), 3u);
}


// Each policy over members whose children end as listed: the pass moves
// each delegation to what its child gives it and the join settles (or not)
// in the same event; what was committed loads again.
TEST_F(WaitingParent, TheJoinSettlesByItsPolicyAsTheChildrenEnd) {
  using enum RunState;
  struct Case {
    const char* name;
    JoinPolicy policy;
    std::uint32_t quorum;
    std::vector<RunState> children;
    std::vector<CancellationPolicy> cancellation;
    JoinOutcome outcome;
    std::vector<DelegationState> after;
    RunState parentAfter;
    ContinuationState continuation;
  };
  const auto cancel = CancellationPolicy::Cancel, detach = CancellationPolicy::Detach,
             finish = CancellationPolicy::Finish;
  const std::vector<Case> cases = {
      {"all succeeded", JoinPolicy::All, 0, {Succeeded, Succeeded}, {}, JoinOutcome::Satisfied,
       {Completed, Completed}, WaitingOnDelegation, ContinuationState::Pending},
      {"all, one failed", JoinPolicy::All, 0, {Succeeded, Failed}, {}, JoinOutcome::Impossible,
       {Completed, DelegationState::Failed}, RunState::Failed, ContinuationState::NotRequired},
      {"all, one still working", JoinPolicy::All, 0, {Succeeded, Working}, {}, JoinOutcome::Pending,
       {Completed, DelegationState::Running}, WaitingOnDelegation, ContinuationState::NotRequired},
      {"any settles early and cancels", JoinPolicy::Any, 0, {Succeeded, Working}, {cancel, cancel},
       JoinOutcome::Satisfied, {Completed, DelegationState::Cancelled}, WaitingOnDelegation,
       ContinuationState::Pending},
      {"any settles early, detached goes on", JoinPolicy::Any, 0, {Succeeded, Working}, {cancel, detach},
       JoinOutcome::Satisfied, {Completed, DelegationState::Running}, WaitingOnDelegation,
       ContinuationState::Pending},
      {"any settles early, finishing goes on", JoinPolicy::Any, 0, {Succeeded, Working}, {cancel, finish},
       JoinOutcome::Satisfied, {Completed, DelegationState::Running}, WaitingOnDelegation,
       ContinuationState::Pending},
      {"any, all cancelled", JoinPolicy::Any, 0, {RunState::Cancelled, RunState::Cancelled}, {},
       JoinOutcome::Impossible, {DelegationState::Cancelled, DelegationState::Cancelled}, RunState::Failed,
       ContinuationState::NotRequired},
      {"quorum 2 of 3, one open", JoinPolicy::Quorum, 2, {Succeeded, Failed, Working}, {}, JoinOutcome::Pending,
       {Completed, DelegationState::Failed, DelegationState::Running}, WaitingOnDelegation,
       ContinuationState::NotRequired},
      {"quorum 2 of 3 met", JoinPolicy::Quorum, 2, {Succeeded, Failed, Succeeded}, {}, JoinOutcome::Satisfied,
       {Completed, DelegationState::Failed, Completed}, WaitingOnDelegation, ContinuationState::Pending},
      {"quorum 2 of 3 out of reach", JoinPolicy::Quorum, 2, {Succeeded, Failed, TimedOut}, {},
       JoinOutcome::Impossible, {Completed, DelegationState::Failed, DelegationState::Failed}, RunState::Failed,
       ContinuationState::NotRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.reopen();
    load(c.children.size(), c.policy, c.quorum, c.cancellation);
    for (std::size_t k = 0; k < c.children.size(); ++k) moveChild(k, c.children[k]);
    const std::size_t events = state().events.size();

    auto done = reconcileDelegationStates(state(), kNow);
    ASSERT_TRUE(done) << errorName(done.error());
    EXPECT_EQ(done->skipped, 0u);
    for (std::size_t k = 0; k < c.after.size(); ++k) EXPECT_EQ(member(k).state, c.after[k]) << "member " << k;
    EXPECT_EQ(join().outcome, c.outcome);
    EXPECT_EQ(join().continuationState, c.continuation);
    EXPECT_EQ(join().completedAtMs.has_value(), c.outcome != JoinOutcome::Pending);
    EXPECT_EQ(join().resultSummary.has_value(), c.outcome != JoinOutcome::Pending);
    EXPECT_EQ(parent().state, c.parentAfter);
    if (c.parentAfter == RunState::Failed) {
      EXPECT_EQ(parent().resultSummary, kJoinImpossibleSummary);
      EXPECT_EQ(task(testing::waitingParentTaskId()).state, TaskState::Failed);
    }
    // One event per delegation moved, each carrying the join re-evaluated.
    ASSERT_GT(state().events.size(), events);
    const Event& last = state().events.back();
    EXPECT_EQ(last.kind, EventKind::DelegationJoinChanged);
    EXPECT_EQ(last.correlationId, testing::waitingJoinId());
    EXPECT_TRUE(testing::newestCommitLoads(store));
  }
}

// The transition table: forward only, nothing out of a terminal state, and
// the state a delegation already has changes nothing.
TEST_F(WaitingParent, ADelegationMovesOnlyForward) {
  struct Case {
    DelegationState from, to;
    std::optional<Error> refused;
    bool changed;
  };
  const std::vector<Case> cases = {
      {Offered, Queued, std::nullopt, true},
      {Offered, Expired, std::nullopt, true},
      {Queued, Running, std::nullopt, true},
      {Running, Completed, std::nullopt, true},
      {Running, Running, std::nullopt, false},
      {Running, Queued, Error::InvalidDelegationTransition, false},
      {Queued, Offered, Error::InvalidDelegationTransition, false},
      {Completed, Cancelled, Error::DelegationTerminalImmutable, false},
      {Expired, Running, Error::DelegationTerminalImmutable, false},
      {Completed, Completed, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(records::enumName(c.from)) + " to " + std::string(records::enumName(c.to)));
    store.reopen();
    load(2);
    Delegation& d = state().delegations[0];
    d.state = c.from;
    if (!isOpenDelegation(c.from)) d.completedAtMs = kNow - 1;
    const std::string before = testing::wholeDocument(state());
    auto moved = transitionDelegation(state(), d.id, c.to, kNow, std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), *c.refused);
    } else {
      ASSERT_TRUE(moved) << errorName(moved.error());
      EXPECT_EQ(moved->changed, c.changed);
      EXPECT_EQ(moved->delegation.state, c.to);
    }
    if (!c.changed) {
      EXPECT_EQ(testing::wholeDocument(state()), before);
      continue;
    }
    EXPECT_EQ(member(0).completedAtMs.has_value(), !isOpenDelegation(c.to));
    const Event& event = state().events.back();
    EXPECT_EQ(event.summary, delegationChangeSummary(c.to));
    EXPECT_EQ(event.delegationId, member(0).id);
    EXPECT_EQ(event.runId, testing::waitingParentRunId());
    ASSERT_EQ(event.changes.size(), 2u);  // the delegation, then its join
    EXPECT_EQ(event.changes[0], EventChange{member(0)});
    EXPECT_EQ(event.changes[1], EventChange{join()});
    ASSERT_TRUE(moved->join);
    EXPECT_EQ(moved->parentRun->id, testing::waitingParentRunId());
  }
  EXPECT_FALSE(transitionDelegation(state(), "not-an-id", Running, kNow, std::nullopt));
  EXPECT_EQ(transitionDelegation(state(), testing::orchestrationId("de1e0000", 99), Running, kNow, std::nullopt)
                .error(),
            Error::UnknownDelegation);
}

// Asking for the state a delegation has, under a key, leaves the receipt
// and commits it without an event; a real move leaves it with the event.
TEST_F(WaitingParent, ATransitionUnderAKeyLeavesItsReceipt) {
  load(1);
  const std::size_t events = state().events.size();
  const DelegationReceiptRequest receipt{"cancel-1", std::string(64, 'e')};
  auto same = transitionDelegation(state(), member(0).id, Running, kNow, receipt);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(state().events.size(), events);
  const OrchestrationReceipt* stored = findRecord<OrchestrationReceipt>(state(), "cancel-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->kind, OrchestrationReceiptKind::Delegation);
  EXPECT_EQ(stored->entityId, member(0).id);
  EXPECT_TRUE(testing::newestCommitLoads(store));

  auto cancelled = transitionDelegation(state(), member(0).id, Cancelled, kNow, DelegationReceiptRequest{"cancel-2", std::string(64, 'f')});
  ASSERT_TRUE(cancelled) << errorName(cancelled.error());
  EXPECT_NE(findRecord<OrchestrationReceipt>(state(), "cancel-2"), nullptr);
  // The only member cancelled: an "all" join cannot be satisfied and its
  // waiting parent fails in the same event.
  EXPECT_EQ(join().outcome, JoinOutcome::Impossible);
  EXPECT_EQ(parent().state, RunState::Failed);
  EXPECT_EQ(state().events.back().changes.size(), 4u);  // delegation, join, task, run
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // No room for a receipt: refused before anything changes.
  store.reopen();
  load(1);
  state().orchestrationReceipts.resize(kMaxOrchestrationReceipts, state().orchestrationReceipts.front());
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(transitionDelegation(state(), member(0).id, Cancelled, kNow, receipt).error(), Error::StoreFull);
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

// A deadline at the sweep's time expires; one a millisecond later does
// not; a join's past deadline expires every open member, whatever its own.
TEST_F(WaitingParent, DeadlinesExpireOpenDelegations) {
  load(3, JoinPolicy::Quorum, 1);
  state().delegations[0].deadlineMs = kNow;
  state().delegations[1].deadlineMs = kNow + 1;
  auto swept = sweepDelegationDeadlines(state(), kNow);
  ASSERT_TRUE(swept) << errorName(swept.error());
  EXPECT_EQ(swept->changes, 1u);
  EXPECT_EQ(member(0).state, Expired);
  EXPECT_EQ(member(0).completedAtMs, kNow);
  EXPECT_EQ(member(1).state, Running);
  EXPECT_EQ(join().outcome, JoinOutcome::Pending);

  state().delegationJoins[0].deadlineMs = kNow - 1;
  swept = sweepDelegationDeadlines(state(), kNow);
  ASSERT_TRUE(swept);
  EXPECT_EQ(member(1).state, Expired);
  EXPECT_EQ(member(2).state, Expired);
  EXPECT_EQ(join().outcome, JoinOutcome::Impossible);
  EXPECT_EQ(parent().state, RunState::Failed);
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Nothing left to expire.
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(sweepDelegationDeadlines(state(), kNow + 100)->changes, 0u);
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(WaitingParent, ADelegationTakesItsStateFromItsChildren) {
  using enum RunState;
  struct Case {
    std::vector<RunState> children;
    DelegationState derived;
  };
  const std::vector<Case> cases = {
      {{Succeeded, Succeeded}, Completed},
      {{Succeeded, RunState::Cancelled}, DelegationState::Failed},
      {{RunState::Cancelled, RunState::Cancelled}, DelegationState::Cancelled},
      {{Succeeded, Queued}, DelegationState::Queued},
      {{Admitted, Working}, DelegationState::Running},
      {{Succeeded, WaitingOnDelegation}, DelegationState::Running},
      {{Lost, Succeeded}, DelegationState::Failed},
  };
  load(2);
  const std::vector<std::string> children{testing::memberChildTaskId(0), testing::memberChildTaskId(1)};
  for (const Case& c : cases) {
    moveChild(0, c.children[0]);
    moveChild(1, c.children[1]);
    auto derived = deriveDelegationState(state(), children);
    ASSERT_TRUE(derived);
    EXPECT_EQ(*derived, c.derived) << records::enumName(c.children[0]) << "," << records::enumName(c.children[1]);
  }
  EXPECT_EQ(deriveDelegationState(state(), {}).error(), Error::InvalidDelegationChildren);
  const std::vector<std::string> missing{testing::orchestrationId("7a500000", 99)};
  EXPECT_EQ(deriveDelegationState(state(), missing).error(), Error::UnknownTask);

  // A running delegation whose children read "queued" again stays running.
  moveChild(0, Queued);
  moveChild(1, Queued);
  auto done = reconcileDelegationStates(state(), kNow);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->changes, 0u);
  EXPECT_EQ(member(0).state, Running);
}

// Cancelling the waiting parent's task ends the run at once, cancels its
// pending join and the members that go with it, and leaves the detached
// and finishing ones open; the commit loads again.
TEST_F(WaitingParent, CancellingTheWaitingParentSettlesItsJoin) {
  load(3, JoinPolicy::All, 0, {CancellationPolicy::Cancel, CancellationPolicy::Detach, CancellationPolicy::Finish});
  auto cancelled = cascadeRunCancellation(state(), testing::waitingParentTaskId(), kNow);
  ASSERT_TRUE(cancelled) << errorName(cancelled.error());
  EXPECT_EQ(cancelled->state, RunState::Cancelled);
  EXPECT_EQ(parent().resultSummary, kCancelledByParentSummary);
  EXPECT_EQ(task(testing::waitingParentTaskId()).state, TaskState::Cancelled);
  EXPECT_EQ(join().outcome, JoinOutcome::Cancelled);
  EXPECT_EQ(join().continuationState, ContinuationState::NotRequired);
  EXPECT_EQ(join().completedAtMs, kNow);
  ASSERT_TRUE(join().resultSummary);
  EXPECT_EQ(join().resultSummary->rfind("Delegation join " + testing::waitingJoinId() + ": cancelled.\n", 0), 0u);
  EXPECT_EQ(member(0).state, Cancelled);
  EXPECT_EQ(member(1).state, Running);
  EXPECT_EQ(member(2).state, Running);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::Cancellation);
  ASSERT_EQ(event.changes.size(), 4u);  // task, run, join, the cancelled member
  EXPECT_EQ(event.changes[2], EventChange{join()});
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// A parent whose join was satisfied but whose continuation is not yet
// queued can still be cancelled: the continuation it can no longer take
// fails, and the commit loads again.
TEST_F(WaitingParent, CancellingAParentWithAContinuationStillPendingFailsThatContinuation) {
  load(1);
  moveChild(0, RunState::Succeeded);
  ASSERT_TRUE(reconcileDelegationStates(state(), kNow));
  ASSERT_EQ(join().continuationState, ContinuationState::Pending);
  ASSERT_TRUE(cascadeRunCancellation(state(), testing::waitingParentTaskId(), kNow + 1));
  EXPECT_EQ(join().outcome, JoinOutcome::Satisfied);
  EXPECT_EQ(join().continuationState, ContinuationState::Failed);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

}  // namespace
}  // namespace orvex::divida
