// The delegation control methods through the dispatcher, over a parent run
// with two offered delegations whose child runs already exist: binding the
// children, awaiting the delegations, the join settling as the children
// end, its continuation queued by the reconciliation pass, cancelling (a
// cancelled child keeping its scheduler place until its run ends), the
// parent ending another way than its join, the replays and conflicts of
// their keys, and every refusal, each leaving the whole state document as
// it was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "divida/api/testing/dispatch_fixture.h"
#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/delegation/testing/waiting_parent.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/state/loader.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using testing::memberChildRunId;
using testing::memberChildTaskId;
using testing::memberDelegationId;
using testing::detail::kT0;

// Ten thousand milliseconds after the fixture's base time kT0. Every call and pass in this file
// reads the wall clock as this value, so times set by hand, such as kNow - 5 in succeedChild, fall
// just before it.
constexpr std::int64_t kNow = kT0 + 10'000;

// Each test starts from a loaded document in which a parent run waits on two offered delegations
// whose child tasks and runs already exist. The helpers build the JSON params of the three control
// methods and read members out of their answers.
class DelegationMethods : public testing::DispatchTest {
 protected:
  DelegationMethods() {
    // Two delegations joined under JoinPolicy::All, matching memberDelegationId(0) and
    // memberDelegationId(1) used by the helpers below.
    const StateDocument d = testing::awaitingParentState({2, JoinPolicy::All, 0, {}});
    // The state goes through decodeState from document text rather than records pushed by hand, so
    // the tests start only from a document the loader accepts.
    const auto loaded = decodeState(state(), testing::documentText(d));
    // EXPECT rather than ASSERT: a failed load is reported with its error name, but the
    // constructor carries on and the test fails later.
    EXPECT_TRUE(loaded) << errorName(loaded.error());
    // A fixed clock makes the times written into receipts, joins and events the same on every run.
    f.io.fixedWallClockMs = kNow;
  }

  // Lists the child task ids and child run ids in the same order, taken from the indices in
  // children, with a comma before every entry but the first. For example, k = 0 and children {1}
  // bind delegation 0 to member 1's task and run; the refusal test reuses this to build
  // mismatches.
  std::string bindParams(std::size_t k, const std::vector<std::size_t>& children, const std::string& key) {
    std::string tasks, runs;
    for (std::size_t c : children) {
      tasks += std::string(tasks.empty() ? "" : ",") + '"' + memberChildTaskId(c) + '"';
      runs += std::string(runs.empty() ? "" : ",") + '"' + memberChildRunId(c) + '"';
    }
    return "{" + std::string(testing::kProtocol) + R"(,"delegation_id":")" + memberDelegationId(k) +
           R"(","child_task_ids":[)" + tasks + R"(],"child_run_ids":[)" + runs + R"(],"idempotency_key":")" + key +
           R"("})";
  }
  // Always awaits both delegations for the waiting parent at generation 1 under "all". extra is
  // pasted after the key's closing quote, so it must begin with a comma, as in ,"deadline_ms":5.
  std::string awaitParams(const std::string& key, const std::string& extra = "") {
    return "{" + std::string(testing::kProtocol) + R"(,"parent_run_id":")" + testing::waitingParentRunId() +
           R"(","parent_run_generation":1,"delegation_ids":[")" + memberDelegationId(0) + R"(",")" +
           memberDelegationId(1) + R"("],"join_policy":"all","idempotency_key":")" + key + '"' + extra + "}";
  }
  // The reason defaults to a short non-empty text. The tests also pass an empty reason, 4096
  // characters (accepted) and 4097 characters (refused).
  std::string cancelParams(std::size_t k, const std::string& key, const std::string& reason = "not needed") {
    return "{" + std::string(testing::kProtocol) + R"(,"delegation_id":")" + memberDelegationId(k) +
           R"(","reason":")" + reason + R"(","idempotency_key":")" + key + R"("})";
  }

  // The optional index from findIndex is dereferenced unchecked, so the id must name a run in the
  // current state.
  const divida::Run& runOf(const std::string& id) { return state().runs[*findIndex<divida::Run>(state(), id)]; }
  // Reads result.<member>.<key> as text. Each find is dereferenced unchecked, so the answer must
  // carry that path.
  std::string result(const json::Value& response, std::string_view member, std::string_view key) {
    return std::string(response.find("result")->find(member)->find(key)->asString());
  }
  bool replayed(const json::Value& response) { return response.find("result")->find("replayed")->asBool(); }

  // Ends child k's run and task as succeeded by writing the state directly, not through a method.
  // Both finish 5 ms before kNow with the same summary, so only a later reconciliation pass can
  // notice the ending and settle the join.
  void succeedChild(std::size_t k) {
    divida::Run& r = state().runs[*findIndex<divida::Run>(state(), memberChildRunId(k))];
    Task& t = state().tasks[*findIndex<Task>(state(), memberChildTaskId(k))];
    r.state = RunState::Succeeded;
    r.finishedAtMs = kNow - 5;
    r.resultSummary = "tests pass";
    t.state = TaskState::Succeeded;
    t.completedAtMs = kNow - 5;
    t.resultSummary = r.resultSummary;
  }
};

TEST_F(DelegationMethods, BindAwaitAndTheContinuationOfASatisfiedJoin) {
  // The first binding moves delegation 0 from offered to running. The answer has no join member,
  // because nothing has awaited the delegation yet.
  auto bound = call("delegation.bind_children", bindParams(0, {0}, "b0"));
  ASSERT_EQ(errorCodeOf(bound), "ok") << last;
  EXPECT_EQ(result(bound, "delegation", "state"), "running");
  EXPECT_FALSE(replayed(bound));
  EXPECT_EQ(bound.find("result")->find("join"), nullptr);
  // The same request replays; the same children under a new key leave one
  // more receipt and answer replayed too; other children conflict.
  const std::size_t receipts = state().orchestrationReceipts.size();
  // The identical request under its own key is answered from the stored receipt, so the count
  // stays put.
  EXPECT_TRUE(replayed(call("delegation.bind_children", bindParams(0, {0}, "b0"))));
  EXPECT_EQ(state().orchestrationReceipts.size(), receipts);
  // The same binding under a fresh key changes nothing but is recorded, so this key replays later
  // too.
  EXPECT_TRUE(replayed(call("delegation.bind_children", bindParams(0, {0}, "b0-again"))));
  EXPECT_EQ(state().orchestrationReceipts.size(), receipts + 1);
  // Delegation 0 is already bound to child 0, so naming child 1 for it is an identity conflict
  // rather than a rebinding.
  EXPECT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(0, {1}, "b0-other"))),
            "orchestration_identity_conflict");
  // Both members must be running before the await below.
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(1, {1}, "b1"))), "ok") << last;

  auto joined = call("delegation.await", awaitParams("a1"));
  ASSERT_EQ(errorCodeOf(joined), "ok") << last;
  // The join's id comes from the await's idempotency key through a name-based UUID, so the same
  // key always names the same join.
  const std::string joinId = nameBasedUuid("a1", kNsDelegationJoin);
  EXPECT_EQ(result(joined, "join", "id"), joinId);
  EXPECT_EQ(result(joined, "join", "outcome"), "pending");
  // No deadline_ms was sent, so the answer omits the member rather than writing null.
  EXPECT_EQ(joined.find("result")->find("join")->find("deadline_ms"), nullptr);
  EXPECT_EQ(runOf(testing::waitingParentRunId()).state, RunState::WaitingOnDelegation);
  EXPECT_TRUE(replayed(call("delegation.await", awaitParams("a1"))));
  // The same key with one member added is another request, so it conflicts instead of replaying.
  EXPECT_EQ(errorCodeOf(call("delegation.await", awaitParams("a1", R"(,"deadline_ms":5)"))), "idempotency_conflict");
  // One key space: the await's key cannot cancel, the bind's cannot await.
  EXPECT_EQ(errorCodeOf(call("delegation.cancel", cancelParams(0, "a1"))), "idempotency_conflict");
  // "b1" was the key of delegation 1's binding; a key used by one method conflicts when sent with
  // another.
  EXPECT_EQ(errorCodeOf(call("delegation.await", awaitParams("b1"))), "idempotency_conflict");

  // Both children succeed; the pass completes the delegations, satisfies
  // the join and queues the parent's continuation.
  succeedChild(0);
  succeedChild(1);
  // Both child runs have ended, so this pass completes both delegations. That satisfies the "all"
  // join and queues the parent's continuation.
  auto passed = reconcileOrchestration(context, kNow);
  ASSERT_TRUE(passed) << errorName(passed.error());
  const DelegationJoin& join = *findRecord<DelegationJoin>(state(), joinId);
  EXPECT_EQ(join.outcome, JoinOutcome::Satisfied);
  EXPECT_EQ(join.continuationState, ContinuationState::Queued);
  // The continuation run id is derived in two steps: the join id gives the continuation's id, and
  // that gives the run's id. A replay of the pass therefore names the same run.
  const std::string continuationId =
      nameBasedUuid(nameBasedUuid(joinId, kNsDelegationContinuation), kNsDelegationContinuationRun);
  EXPECT_EQ(join.continuationRunId, continuationId);
  // The waiting parent is interrupted, and a new run with generation 2 (the parent waited at
  // generation 1) takes up the work.
  EXPECT_EQ(runOf(testing::waitingParentRunId()).state, RunState::Interrupted);
  const divida::Run& continuation = runOf(continuationId);
  EXPECT_EQ(continuation.state, RunState::Queued);
  EXPECT_EQ(continuation.generation, 2u);
  // The continuation is handed the join's result summary as its input.
  EXPECT_EQ(continuation.continuationInputSummary, join.resultSummary);
  // The continuation is registered with the scheduler as well as stored in the state.
  EXPECT_NE(context.scheduler.find(continuationId), nullptr);
  // The newest event records the queueing and carries four changes, the third being the
  // continuation run as stored.
  const Event& queued = state().events.back();
  EXPECT_EQ(queued.summary, "delegation continuation queued");
  ASSERT_EQ(queued.changes.size(), 4u);
  EXPECT_EQ(queued.changes[2], EventChange{continuation});
  // The document committed by the pass still loads.
  EXPECT_TRUE(testing::newestCommitLoads(f));
  // A second pass finds nothing to do.
  const std::string before = testing::wholeDocument(state());
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 1));
  EXPECT_EQ(testing::wholeDocument(state()), before);
  // The await still replays, answering the join as it now stands.
  auto again = call("delegation.await", awaitParams("a1"));
  EXPECT_EQ(result(again, "join", "continuation_state"), "queued");
}

TEST_F(DelegationMethods, CancellingEveryMemberMakesAnAllJoinImpossible) {
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(0, {0}, "b0"))), "ok");
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(1, {1}, "b1"))), "ok");
  ASSERT_EQ(errorCodeOf(call("delegation.await", awaitParams("a1"))), "ok");

  // "all" waits while a member is open, whatever the others did.
  auto cancelled = call("delegation.cancel", cancelParams(0, "c0", std::string(4096, 'r')));
  ASSERT_EQ(errorCodeOf(cancelled), "ok") << last;
  EXPECT_EQ(result(cancelled, "delegation", "state"), "cancelled");
  // Under "all", one cancelled member leaves the join pending while the other member is still
  // open.
  EXPECT_EQ(result(cancelled, "join", "outcome"), "pending");
  EXPECT_EQ(result(cancelled, "parent_run", "state"), "waiting_on_delegation");
  EXPECT_FALSE(replayed(cancelled));
  // With both members cancelled, no member can succeed, so the join becomes impossible and the
  // parent run fails in the same call.
  auto both = call("delegation.cancel", cancelParams(1, "c1"));
  ASSERT_EQ(errorCodeOf(both), "ok");
  EXPECT_EQ(result(both, "join", "outcome"), "impossible");
  EXPECT_EQ(result(both, "parent_run", "state"), "failed");
  // The first cancellation's exact request, long reason included, replays.
  EXPECT_TRUE(replayed(call("delegation.cancel", cancelParams(0, "c0", std::string(4096, 'r')))));
  // Cancelled already: a new key only leaves its receipt.
  EXPECT_TRUE(replayed(call("delegation.cancel", cancelParams(0, "c0-again"))));
  EXPECT_NE(findRecord<OrchestrationReceipt>(state(), "c0-again"), nullptr);
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The pass carries the cancellation to the cancelled member's child run.
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 1));
  EXPECT_EQ(runOf(memberChildRunId(0)).state, RunState::Cancelling);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

TEST_F(DelegationMethods, ACancelledChildKeepsItsSchedulerPlaceUntilItsRunEnds) {
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(0, {0}, "b0"))), "ok");
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(1, {1}, "b1"))), "ok");
  ASSERT_EQ(errorCodeOf(call("delegation.await", awaitParams("a1"))), "ok");
  const std::string child = memberChildRunId(0);
  // The working child holds a place, as after a restart.
  ASSERT_TRUE(context.scheduler.restoreSlot(buildRunView(state(), runOf(child)), SchedulerSlotState::Started));

  ASSERT_EQ(errorCodeOf(call("delegation.cancel", cancelParams(0, "c0"))), "ok") << last;
  // The pass asks the child run to stop, but the run is still working.
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 1));
  // Told to stop, the child still runs and holds its place.
  EXPECT_EQ(runOf(child).state, RunState::Cancelling);
  // A Cancelling run keeps its Started slot, so another run cannot take the place while it still
  // runs.
  EXPECT_EQ(context.scheduler.find(child)->state, SchedulerSlotState::Started);

  // Once it has stopped, the next pass frees the place.
  ASSERT_TRUE(transitionRun(state(), child, runOf(child).generation, RunState::Cancelled, kNow + 2, "stopped"));
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 3));
  // Only the pass after the run has ended frees the slot.
  EXPECT_EQ(context.scheduler.find(child)->state, SchedulerSlotState::Finished);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// A parent that stops waiting by another way than its join: the join is
// settled in the change that moves the parent, so the store still loads,
// and the next pass cancels the members that go with it.
class WaitingParentEnds;

// One way for the waiting parent to stop waiting: name gives the test's name and its printed
// value, end is the fixture method that ends the parent, and parentState is the state the parent
// must then hold.
struct ParentEnding {
  std::string name;
  // A pointer to a member of the class declared just above, so each Values entry can choose its
  // method before the class is defined.
  void (WaitingParentEnds::*end)();
  RunState parentState;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const ParentEnding& ending, std::ostream* os) { *os << ending.name; }

class WaitingParentEnds : public testing::DispatchTest, public ::testing::WithParamInterface<ParentEnding> {
 public:
  void completeSucceeded() { complete("succeeded"); }
  void completeFailed() { complete("failed"); }
  // What the agent pool does when the parent's agent process goes away.
  void loseAgent() { move(RunState::Lost, "agent process lost"); }
  // No path of the daemon's takes a waiting run back to work or to
  // reconciliation today; one that did would still settle its join.
  void work() { move(RunState::Working, ""); }
  void reconcile() { move(RunState::Reconciling, ""); }

 protected:
  // The session id written on the parent run after loading; run.complete presents the same value.
  static constexpr std::string_view kTerminal = "0123456789abcdef0123456789abcdef";

  // Starts from waitingParentState rather than awaitingParentState; the test body reads
  // delegationJoins[0], so this document carries the parent's join.
  WaitingParentEnds() {
    const auto loaded =
        decodeState(state(), testing::documentText(testing::waitingParentState({2, JoinPolicy::All, 0, {}})));
    EXPECT_TRUE(loaded) << errorName(loaded.error());
    f.io.fixedWallClockMs = kNow;
    // Written after decodeState so it is not replaced by the loaded document; run.complete must
    // match this id to be accepted.
    state().runs[*findIndex<divida::Run>(state(), parentId)].zuzaSessionId = std::string(kTerminal);
  }

  // Ends the parent the way its client would, through run.complete with the given outcome.
  void complete(std::string_view outcome) {
    const json::Value response =
        call("run.complete", "{" + std::string(testing::kProtocol) + R"(,"run_id":")" + parentId +
                                 R"(","zuza_session_id":")" + std::string(kTerminal) + R"(","outcome":")" +
                                 std::string(outcome) + R"(","summary":"done"})");
    EXPECT_EQ(errorCodeOf(response), "ok") << last;
  }

  // Moves the parent at generation 1 straight through transitionRun, the same call as the
  // dispatcher path, and reports a failed move with its error name.
  void move(RunState target, std::string_view summary) {
    auto moved = transitionRun(state(), parentId, 1, target, kNow, summary);
    EXPECT_TRUE(moved) << errorName(moved.error());
  }

  // Default member initialisers run before the constructor body, so parentId is already set when
  // the constructor uses it.
  const std::string parentId = testing::waitingParentRunId();
};

TEST_P(WaitingParentEnds, ItsJoinIsCancelledWithItAndTheStoreLoads) {
  (this->*GetParam().end)();
  const divida::Run& parent = state().runs[*findIndex<divida::Run>(state(), parentId)];
  EXPECT_EQ(parent.state, GetParam().parentState);
  const DelegationJoin& join = state().delegationJoins[0];
  EXPECT_EQ(join.outcome, JoinOutcome::Cancelled);
  EXPECT_EQ(join.continuationState, ContinuationState::NotRequired);
  // The join settles at the parent's last activity time, which shows it changed in the same step
  // that moved the parent.
  EXPECT_EQ(join.completedAtMs, parent.lastActivityAtMs);
  // Checked before any pass: the committed document loads with the join already settled.
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The join is settled, but its members are still open; this pass cancels both of them.
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 10));
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(findRecord<Delegation>(state(), memberDelegationId(k))->state, DelegationState::Cancelled) << k;
  }
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// Each instance is named by its ParentEnding's name through the lambda, for example
// Endings/WaitingParentEnds.ItsJoinIsCancelledWithItAndTheStoreLoads/LostWithItsAgent.
INSTANTIATE_TEST_SUITE_P(
    Endings, WaitingParentEnds,
    ::testing::Values(ParentEnding{"CompletedByItsClient", &WaitingParentEnds::completeSucceeded, RunState::Succeeded},
                      ParentEnding{"FailedByItsClient", &WaitingParentEnds::completeFailed, RunState::Failed},
                      ParentEnding{"LostWithItsAgent", &WaitingParentEnds::loseAgent, RunState::Lost},
                      ParentEnding{"BackAtWork", &WaitingParentEnds::work, RunState::Working},
                      ParentEnding{"Reconciling", &WaitingParentEnds::reconcile, RunState::Reconciling}),
    [](const ::testing::TestParamInfo<ParentEnding>& ending) { return ending.param.name; });

// Every refusal, by its error_code, leaves the whole document unchanged.
TEST_F(DelegationMethods, EveryRefusalLeavesTheStateAsItWas) {
  // Delegation 0 is bound first so that the conflict cases and the bind key "b0" have something to
  // collide with.
  ASSERT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(0, {0}, "b0"))), "ok");
  // A cancellation reason that contains this text is refused below.
  const std::string marker = "SK-live-1";
  // Delegation 1 with child 0, whose task delegation 0 already holds.
  const std::string bind0Conflict = bindParams(1, {0}, "b-taken");
  struct Case {
    const char* name;
    const char* method;
    std::string params;
    std::string errorCode;
  };
  const std::string p = std::string(testing::kProtocol);
  // Most params are made by finding text in a helper's output and replacing it. The "all" swaps
  // replace five characters, the policy name with its quotes, and "bind more runs than tasks"
  // inserts a run id straight after the opening bracket of child_run_ids. Every case uses a key
  // that was never stored except "b0", so a replay cannot answer first.
  const std::vector<Case> cases = {
      {"await without members", "delegation.await",
       "{" + p + R"(,"parent_run_id":")" + testing::waitingParentRunId() +
           R"(","parent_run_generation":1,"delegation_ids":[],"join_policy":"all","idempotency_key":"x"})",
       "invalid_parameters"},
      {"await quorum above members", "delegation.await",
       awaitParams("x").replace(awaitParams("x").find(R"("all")"), 5, R"("quorum","quorum_required":3)"),
       "invalid_parameters"},
      {"await a stale generation", "delegation.await",
       awaitParams("x").replace(awaitParams("x").find("generation\":1"), 12, "generation\":2"),
       "stale_run_generation"},
      {"await with another policy", "delegation.await",
       awaitParams("x").replace(awaitParams("x").find(R"("all")"), 5, R"("any")"), "runtime_failure"},
      {"await an unknown run", "delegation.await",
       awaitParams("x").replace(awaitParams("x").find(testing::waitingParentRunId()), 36,
                                testing::orchestrationId("0a0a0000", 77)),
       "not_found"},
      {"await an unknown delegation", "delegation.await",
       awaitParams("x").replace(awaitParams("x").find(memberDelegationId(1)), 36,
                                testing::orchestrationId("de1e0000", 77)),
       "not_found"},
      {"await a bad key", "delegation.await", awaitParams("sk-secret"), "runtime_failure"},
      {"bind more runs than tasks", "delegation.bind_children",
       bindParams(1, {1}, "x").replace(bindParams(1, {1}, "x").find("\"child_run_ids\":[") + 17, 0,
                                        '"' + memberChildRunId(0) + "\","),
       "invalid_parameters"},
      {"bind a task bound elsewhere", "delegation.bind_children", bind0Conflict, "orchestration_identity_conflict"},
      {"bind a run of another task", "delegation.bind_children",
       bindParams(1, {1}, "x").replace(bindParams(1, {1}, "x").find(memberChildRunId(1)), 36, memberChildRunId(0)),
       "delegation_binding_mismatch"},
      {"bind an unknown task", "delegation.bind_children",
       bindParams(1, {1}, "x").replace(bindParams(1, {1}, "x").find(memberChildTaskId(1)), 36,
                                        testing::orchestrationId("7a500000", 77)),
       "not_found"},
      {"bind an unknown delegation", "delegation.bind_children",
       bindParams(1, {1}, "x").replace(bindParams(1, {1}, "x").find(memberDelegationId(1)), 36,
                                        testing::orchestrationId("de1e0000", 77)),
       "not_found"},
      {"cancel with an empty reason", "delegation.cancel", cancelParams(1, "x", ""), "invalid_parameters"},
      {"cancel with a reason too long", "delegation.cancel", cancelParams(1, "x", std::string(4097, 'r')),
       "invalid_parameters"},
      {"cancel with a marker in the reason", "delegation.cancel", cancelParams(1, "x", marker),
       "invalid_parameters"},
      {"cancel an unknown delegation", "delegation.cancel",
       cancelParams(1, "x").replace(cancelParams(1, "x").find(memberDelegationId(1)), 36,
                                    testing::orchestrationId("de1e0000", 77)),
       "not_found"},
      {"cancel under the bind's key", "delegation.cancel", cancelParams(1, "b0"), "idempotency_conflict"},
      {"a missing member", "delegation.cancel", "{" + p + R"(,"delegation_id":"x","idempotency_key":"x"})",
       "invalid_parameters"},
  };
  // Each case is judged against a snapshot taken just before its own call, so each refusal must
  // leave the whole document as it found it.
  for (const Case& c : cases) {
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(errorCodeOf(call(c.method, c.params)), c.errorCode) << c.name << ": " << last;
    EXPECT_EQ(testing::wholeDocument(state()), before) << c.name;
  }
  // A delegation that ended cannot be cancelled or take children.
  ASSERT_EQ(errorCodeOf(call("delegation.cancel", cancelParams(1, "c1"))), "ok");
  // Delegation 0 is ended as Completed by writing the state directly, with a completion time, so
  // it has ended without any method being called.
  Delegation& zero = state().delegations[0];
  zero.state = DelegationState::Completed;
  zero.completedAtMs = kNow;
  // An ended delegation refuses cancellation with delegation_terminal.
  EXPECT_EQ(errorCodeOf(call("delegation.cancel", cancelParams(0, "c0"))), "delegation_terminal");
  // Delegation 1, cancelled just above, refuses children with the same code.
  EXPECT_EQ(errorCodeOf(call("delegation.bind_children", bindParams(1, {1}, "b1"))), "delegation_terminal");
}

}  // namespace
}  // namespace orvex::divida
