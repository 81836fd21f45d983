// Approvals decided: the order of approval.resolve's checks and that a
// refusal changes nothing, the two kinds of plain resolution, workflow
// proposals approved and refused, the sweep, the compaction of a full
// table and the runtime-binding check. Every state that a resolution
// commits is loaded again with the start-up loader, which checks that the
// approval, its workflow run and its step runs still agree.
#include "divida/runs/approval_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "divida/state/loader.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/orchestration/workflow_roots.h"
#include "divida/state/event_emission.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_commands.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

namespace at = testing::at;
using testing::detail::kT0;
using testing::orchestrationId;

// A clock later than both added requests (kT0 + 3100 and kT0 + 3200) and far before their
// deadlines 300'000 ms later, so a default resolution passes the expiry and request-time checks.
constexpr std::int64_t kNow = kT0 + 10'000;
// Positions in state().approvals: the seed state holds two approvals and SetUp appends the plain
// one and then the runtime-bound one, so they land at positions 2 and 3.
constexpr std::size_t kPlainApproval = 2;    // no runtime delivery, no proposal
constexpr std::size_t kRuntimeApproval = 3;  // waits in the proposer's runtime session
// Passed as the policy digest to every resolveApprovalRequest call and stored on both added
// approvals, so they match by default; one case stores 64 '8' characters instead to break the
// match.
const std::string kPolicy(64, '7');

// Everything a refused operation must leave as it was.
struct Observed {
  // Whole copies of the tables, compared with the defaulted operator==. Any field a refused call
  // touched would make the comparison fail.
  std::vector<Approval> approvals;
  std::vector<WorkflowRun> workflowRuns;
  std::vector<WorkflowStepRun> stepRuns;
  // The event count and snapshot version are included so that a refused call which appended an
  // event or bumped the version is also caught, not only one that edited a record.
  std::size_t events = 0;
  std::uint64_t snapshotVersion = 0;
  bool operator==(const Observed&) const = default;
};

// Each test starts from the orchestration seed plus one runtime session and two approvals. Tests
// that loop over cases rebuild this start with TearDown, store.reopen and SetUp, so every case
// sees the same untouched state.
class Approvals : public ::testing::Test {
 public:
  void SetUp() override {
    // The seed holds the proposer run, its pending workflow proposal and the proposed workflow run
    // that at:: positions point at.
    StateDocument d = testing::validOrchestrationState();
    const divida::Run& proposer = d.runs[at::kProposerRun];
    // The session serves the proposer run, so the runtime-bound approval's delivery binding below
    // passes checkApprovalRuntimeBinding.
    d.runtimeSessions.push_back(
        testing::detail::session(orchestrationId("5e550000", 3), proposer, orchestrationId("9a0c0000", 3)));

    // No runtimeDelivery and no workflowProposal, so resolving it takes the plain path: decided
    // and consumed at once.
    Approval plain;
    plain.id = orchestrationId("a9900000", 3);
    plain.runId = proposer.id;
    plain.actionKind = ApprovalActionKind::FileMutation;
    plain.normalizedTarget = "src/release.cpp";
    plain.payloadDigest = std::string(64, '6');
    plain.nonce = "nonce-plain";
    // Generation 1 matches the proposer run's generation; the "later generation" case raises the
    // run to 2 to break this.
    plain.runGeneration = 1;
    plain.policyDigest = kPolicy;
    plain.requestedAtMs = kT0 + 3100;
    plain.expiresAtMs = kT0 + 3100 + 300'000;
    d.approvals.push_back(plain);

    // Copied from the plain approval, so it shares the run, payload digest and policy. It differs
    // only in id, nonce, times and the delivery below.
    Approval bound = plain;
    bound.id = orchestrationId("a9900000", 4);
    bound.nonce = "nonce-runtime";
    bound.requestedAtMs = kT0 + 3200;
    bound.expiresAtMs = kT0 + 3200 + 300'000;
    // Delivery waits in AwaitingDecision, the only state resolveApprovalRequest accepts; resolving
    // it moves the delivery to PendingDelivery.
    bound.runtimeDelivery = RuntimeDelivery{d.runtimeSessions.back().id, d.runtimeSessions.back().processInstanceId,
                                            std::string(64, '2'), RuntimeDeliveryState::AwaitingDecision,
                                            std::nullopt};
    d.approvals.push_back(bound);
    // Loads the document the way start-up does; the accessors below reach into the state this
    // builds.
    ASSERT_TRUE(decodeState(state(), testing::documentText(d)));
  }

  // References into the live state. Tests edit records through them in memory only, without a
  // commit, to set up each case.
  DurableState& state() { return *store.state; }
  Approval& approval(std::size_t i) { return state().approvals[i]; }
  divida::Run& proposerRun() { return state().runs[at::kProposerRun]; }
  WorkflowRun& proposedWorkflow() { return state().workflowRuns[at::kProposedWorkflowRun]; }

  // The request that presents the approval's own bindings.
  ApprovalResolveParams paramsFor(std::size_t i, ApprovalDecision decision = ApprovalDecision::Approved) {
    const Approval& a = approval(i);
    return {a.id, decision, a.nonce.value_or(""), "operator", a.runGeneration.value_or(0), a.payloadDigest};
  }

  // Snapshots everything a refused operation must leave as it was, for comparison with Observed's
  // operator==.
  Observed observe() {
    return {state().approvals, state().workflowRuns, state().workflowStepRuns, state().events.size(),
            state().snapshotVersion};
  }


  // The newest event in memory; after a successful resolution it is the one that resolution
  // appended.
  const Event& lastEvent() { return state().events.back(); }

  testing::StoreFixture store;
};

// Two approvals from the seed plus the two added by SetUp make four, and the seed's proposal is
// still pending.
TEST_F(Approvals, TheSeedStateLoads) {
  EXPECT_EQ(state().approvals.size(), 4u);
  EXPECT_EQ(approval(at::kProposalApproval).decision, ApprovalDecision::Pending);
}

// Each case breaks one thing; the error is the first check in order that
// fails, and nothing changes.
TEST_F(Approvals, ResolveChecksInOrderAndChangesNothingWhenRefused) {
  // The change gets the fixture, the request and the clock by reference, so one case can break the
  // state, the request or the time.
  struct Case {
    const char* name;
    std::size_t approval;
    std::function<void(Approvals&, ApprovalResolveParams&, std::int64_t&)> change;
    Error expected;
  };
  // Listed in check order. Several cases break two things at once to show that the earlier check
  // wins.
  const std::vector<Case> cases = {
      {"lost durability", kPlainApproval, [](auto& t, auto&, auto&) { t.state().durabilityLost = true; },
       Error::DurabilityUnavailable},
      {"pending asked, before the look-up", kPlainApproval,
       [](auto&, auto& p, auto&) {
         // A pending decision paired with an id that does not exist still yields
         // InvalidApprovalDecision, which shows the decision is checked before the look-up.
         p.decision = ApprovalDecision::Pending;
         p.approvalId = "no such approval";
       },
       Error::InvalidApprovalDecision},
      {"unknown approval", kPlainApproval,
       [](auto&, auto& p, auto&) { p.approvalId = orchestrationId("a9900000", 99); },
       Error::UnknownApproval},
      {"decided, though also expired and wrongly bound", kPlainApproval,
       [](auto& t, auto& p, auto& now) {
         // Already decided, and also at its deadline and presented with a wrong nonce:
         // ApprovalAlreadyConsumed shows that the consumed check precedes both the expiry check
         // and the binding checks.
         Approval& a = t.approval(kPlainApproval);
         a.decision = ApprovalDecision::Denied;
         a.actor = "someone";
         // Resolved and consumed at its request time, so the record is a plausibly decided one.
         a.resolvedAtMs = a.consumedAtMs = a.requestedAtMs;
         // The params are rebuilt after the edit and then the nonce is broken on top of them.
         p = t.paramsFor(kPlainApproval);
         p.nonce = "wrong";
         now = *a.expiresAtMs;
       },
       Error::ApprovalAlreadyConsumed},
      {"consumed while pending", kPlainApproval,
       [](auto& t, auto&, auto&) { t.approval(kPlainApproval).consumedAtMs = kT0 + 3100; },
       Error::ApprovalAlreadyConsumed},
      {"at its deadline, though wrongly bound", kPlainApproval,
       [](auto& t, auto& p, auto& now) {
         // A clock equal to expiresAtMs counts as expired; BoundaryValuesAreAccepted succeeds at
         // one millisecond before it. The wrong nonce shows that expiry is checked before the
         // bindings.
         now = *t.approval(kPlainApproval).expiresAtMs;
         p.nonce = "wrong";
       },
       Error::ApprovalExpired},
      {"wrong nonce", kPlainApproval, [](auto&, auto& p, auto&) { p.nonce = "nonce-plain "; },
       Error::ApprovalBindingMismatch},
      {"approval without nonce", kPlainApproval,
       [](auto& t, auto& p, auto&) {
         // A stored nonce that is absent does not match a presented empty one.
         t.approval(kPlainApproval).nonce.reset();
         p.nonce = "";
       },
       Error::ApprovalBindingMismatch},
      {"wrong run generation", kPlainApproval, [](auto&, auto& p, auto&) { p.runGeneration = 2; },
       Error::ApprovalBindingMismatch},
      {"wrong payload digest", kPlainApproval, [](auto&, auto& p, auto&) { p.payloadDigest = std::string(64, '5'); },
       Error::ApprovalBindingMismatch},
      {"asked under another policy", kPlainApproval,
       [](auto& t, auto&, auto&) { t.approval(kPlainApproval).policyDigest = std::string(64, '8'); },
       Error::ApprovalBindingMismatch},
      {"asked under no policy", kPlainApproval,
       [](auto& t, auto&, auto&) { t.approval(kPlainApproval).policyDigest.reset(); },
       Error::ApprovalBindingMismatch},
      {"run missing", kPlainApproval,
       [](auto& t, auto&, auto&) { t.approval(kPlainApproval).runId = orchestrationId("0b0b0000", 77); },
       Error::UnknownRun},
      {"run of a later generation", kPlainApproval, [](auto& t, auto&, auto&) { t.proposerRun().generation = 2; },
       Error::ApprovalBindingMismatch},
      {"run ended", kPlainApproval, [](auto& t, auto&, auto&) { t.proposerRun().state = RunState::Lost; },
       Error::ApprovalBindingMismatch},
      {"proposal of a cancelling run", at::kProposalApproval,
       [](auto& t, auto&, auto&) { t.proposerRun().state = RunState::Cancelling; }, Error::ApprovalBindingMismatch},
      {"delivery past awaiting_decision", kRuntimeApproval,
       [](auto& t, auto&, auto&) {
         // Any delivery state other than awaiting_decision is refused.
         t.approval(kRuntimeApproval).runtimeDelivery->state = RuntimeDeliveryState::Expired;
       },
       Error::ApprovalDeliveryStateMismatch},
      {"actor of 129 bytes", kPlainApproval, [](auto&, auto& p, auto&) { p.actor = std::string(129, 'a'); },
       Error::InvalidApproval},
      {"empty actor", kPlainApproval, [](auto&, auto& p, auto&) { p.actor = ""; }, Error::InvalidApproval},
      {"actor with a tab", kPlainApproval, [](auto&, auto& p, auto&) { p.actor = "op\terator"; },
       Error::InvalidApproval},
      {"actor with DEL", kPlainApproval, [](auto&, auto& p, auto&) { p.actor = "op\x7f"; }, Error::InvalidApproval},
      {"clock before the request", kPlainApproval,
       [](auto& t, auto&, auto& now) { now = t.approval(kPlainApproval).requestedAtMs - 1; }, Error::InvalidApproval},
  };
  // Each case starts from a fresh store, including the first, even though the fixture already ran
  // SetUp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store.reopen();
    SetUp();
    ApprovalResolveParams params = paramsFor(c.approval);
    std::int64_t now = kNow;
    // The change is applied before the snapshot, so only the operation's own effect is compared.
    c.change(*this, params, now);
    const Observed before = observe();
    // The journal text is captured too, to show that nothing reached storage either.
    const std::string journal = store.journal();
    const auto r = resolveApprovalRequest(state(), params, kPolicy, now);
    ASSERT_FALSE(r);
    // Error names are compared so a failure prints readable names.
    EXPECT_EQ(errorName(r.error()), errorName(c.expected));
    EXPECT_TRUE(observe() == before);
    EXPECT_EQ(store.journal(), journal);
  }
}

TEST_F(Approvals, PlainApprovalIsConsumedWhenResolved) {
  // Denied still counts as a decision: the approval is resolved and consumed at kNow with the
  // request's actor.
  const auto r = resolveApprovalRequest(state(), paramsFor(kPlainApproval, ApprovalDecision::Denied), kPolicy, kNow);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->decision, ApprovalDecision::Denied);
  EXPECT_EQ(r->actor, "operator");
  EXPECT_EQ(r->resolvedAtMs, kNow);
  EXPECT_EQ(r->consumedAtMs, kNow);
  // The returned approval equals the stored one.
  EXPECT_EQ(approval(kPlainApproval), *r);

  // One ApprovalResolved event whose correlation is the approval and whose causation is its run,
  // carrying the approval as its only change.
  const Event& e = lastEvent();
  EXPECT_EQ(e.kind, EventKind::ApprovalResolved);
  EXPECT_EQ(e.summary, "approval resolved");
  EXPECT_EQ(e.runId, r->runId);
  EXPECT_EQ(e.approvalId, r->id);
  EXPECT_EQ(e.state, RunState::WaitingForApproval);
  EXPECT_EQ(e.correlationId, r->id);
  EXPECT_EQ(e.causationId, r->runId);
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(std::get<Approval>(e.changes[0].payload), *r);
  // Reloads the newest commit with the start-up loader, which checks that the stored records
  // agree.
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Decided once: the same request again is refused.
  const auto again =
      resolveApprovalRequest(state(), paramsFor(kPlainApproval, ApprovalDecision::Denied), kPolicy, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::ApprovalAlreadyConsumed);
}

TEST_F(Approvals, RuntimeBoundApprovalWaitsForDelivery) {
  // Resolved but not consumed: the delivery becomes PendingDelivery stamped with kNow, and
  // consumption waits until delivery is recorded.
  const auto r = resolveApprovalRequest(state(), paramsFor(kRuntimeApproval), kPolicy, kNow);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->decision, ApprovalDecision::Approved);
  ASSERT_TRUE(r->runtimeDelivery);
  EXPECT_EQ(r->runtimeDelivery->state, RuntimeDeliveryState::PendingDelivery);
  EXPECT_EQ(r->runtimeDelivery->updatedAtMs, kNow);
  EXPECT_EQ(r->resolvedAtMs, kNow);
  EXPECT_FALSE(r->consumedAtMs);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// Each accepted boundary sits one step inside a refusal case of the ordered-checks test.
TEST_F(Approvals, BoundaryValuesAreAccepted) {
  // One millisecond before the deadline, an actor of 128 bytes, a run that
  // is cancelling (a plain approval may still be decided).
  proposerRun().state = RunState::Cancelling;
  ApprovalResolveParams params = paramsFor(kPlainApproval);
  params.actor = std::string(128, 'a');
  const auto r = resolveApprovalRequest(state(), params, kPolicy, *approval(kPlainApproval).expiresAtMs - 1);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->actor, params.actor);
}

TEST_F(Approvals, ApprovedProposalStartsItsWorkflowWithTheRootStepRunnable) {
  // A proposal is decided and consumed in the same call, with no delivery wait.
  const auto r = resolveApprovalRequest(state(), paramsFor(at::kProposalApproval), kPolicy, kNow);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->consumedAtMs, kNow);
  EXPECT_EQ(r->resolvedAtMs, kNow);

  const WorkflowRun& w = proposedWorkflow();
  // Running with only the root step current; "review" depends on another step, so it stays
  // blocked.
  EXPECT_EQ(w.state, WorkflowRunState::Running);
  EXPECT_EQ(w.currentStepIds, std::vector<std::string>{"delegate"});
  EXPECT_FALSE(w.finishedAtMs);
  const auto& steps = state().workflowStepRuns;
  EXPECT_EQ(steps[0].stepId, "delegate");
  EXPECT_EQ(steps[0].state, StepRunState::Runnable);
  EXPECT_EQ(steps[0].updatedAtMs, kNow);
  EXPECT_EQ(steps[1].stepId, "review");
  EXPECT_EQ(steps[1].state, StepRunState::Blocked);
  // A step run already in its target state keeps its time and is left out of the event.
  EXPECT_EQ(steps[1].updatedAtMs, kT0 + 3000);  // already in its target state: untouched

  const Event& e = lastEvent();
  EXPECT_EQ(e.summary, "workflow proposal approved");
  EXPECT_EQ(e.taskId, proposerRun().taskId);
  EXPECT_EQ(e.workspaceId, proposerRun().workspaceId);
  EXPECT_EQ(e.causationId, w.id);
  // Three changes: the workflow run, the one step run that changed, and the approval last.
  ASSERT_EQ(e.changes.size(), 3u);
  EXPECT_EQ(std::get<WorkflowRun>(e.changes[0].payload), w);
  EXPECT_EQ(std::get<WorkflowStepRun>(e.changes[1].payload), steps[0]);
  EXPECT_EQ(std::get<Approval>(e.changes[2].payload), *r);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(Approvals, RefusedProposalCancelsItsWorkflowAndEveryStep) {
  struct Case {
    ApprovalDecision decision;
    const char* outcome;
    const char* summary;
  };
  // Each refusing decision maps to its own terminal outcome and event summary, while the
  // cancellation itself is the same.
  for (const Case& c : {Case{ApprovalDecision::Denied, "approval_denied", "workflow proposal denied"},
                        Case{ApprovalDecision::Cancelled, "approval_cancelled", "workflow proposal cancelled"},
                        Case{ApprovalDecision::Expired, "approval_expired", "workflow proposal expired"}}) {
    SCOPED_TRACE(c.outcome);
    TearDown();
    store.reopen();
    SetUp();
    const auto r = resolveApprovalRequest(state(), paramsFor(at::kProposalApproval, c.decision), kPolicy, kNow);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->decision, c.decision);
    const WorkflowRun& w = proposedWorkflow();
    EXPECT_EQ(w.state, WorkflowRunState::Cancelled);
    EXPECT_EQ(w.terminalOutcome, c.outcome);
    EXPECT_EQ(w.finishedAtMs, kNow);
    EXPECT_TRUE(w.currentStepIds.empty());
    // The seed's proposed workflow has two step runs, at positions 0 and 1, and both are
    // cancelled.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(state().workflowStepRuns[i].state, StepRunState::Cancelled);
    EXPECT_EQ(lastEvent().summary, c.summary);
    // Both step runs change here, so the event has one change more than in the approval case.
    EXPECT_EQ(lastEvent().changes.size(), 4u);  // workflow run, two step runs, approval
    EXPECT_TRUE(testing::newestCommitLoads(store));
  }
}

// Each case edits the waiting workflow, its step runs or its definition so the approved proposal
// no longer fits; the error comes back and nothing changes.
TEST_F(Approvals, ProposalMustStillMatchItsWaitingWorkflow) {
  struct Case {
    const char* name;
    std::function<void(Approvals&)> change;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"workflow run missing", [](auto& t) { t.proposedWorkflow().id = orchestrationId("f1e1d000", 9); },
       Error::UnknownWorkflowRun},
      {"workflow already running", [](auto& t) { t.proposedWorkflow().state = WorkflowRunState::Running; },
       Error::ApprovalBindingMismatch},
      {"another attachment revision", [](auto& t) { t.proposedWorkflow().attachmentRevision = 2; },
       Error::ApprovalBindingMismatch},
      {"another input", [](auto& t) { t.proposedWorkflow().inputDigest = std::string(64, '2'); },
       Error::ApprovalBindingMismatch},
      {"invoked by another run",
       [](auto& t) { t.proposedWorkflow().invokingRunId = t.state().runs[at::kParentRun].id; },
       Error::ApprovalBindingMismatch},
      {"a task already made", [](auto& t) { t.proposedWorkflow().taskIds = {orchestrationId("7a500000", 1)}; },
       Error::ApprovalBindingMismatch},
      {"definition missing", [](auto& t) { t.proposedWorkflow().definitionRevision = 2; },
       Error::UnknownWorkflowDefinition},
      {"a step without step run", [](auto& t) { t.state().workflowStepRuns[1].stepId = "other"; },
       Error::CorruptStore},
      {"a step run already runnable",
       [](auto& t) { t.state().workflowStepRuns[1].state = StepRunState::Runnable; }, Error::ApprovalBindingMismatch},
      {"a step run with a delegation",
       [](auto& t) { t.state().workflowStepRuns[0].delegationIds = {orchestrationId("de1e0000", 1)}; },
       Error::ApprovalBindingMismatch},
      {"a root set that is no graph", [](auto& t) { t.state().workflowDefinitions[0].steps[0].dependsOn = {"review"}; },
       Error::WorkflowCycle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store.reopen();
    SetUp();
    c.change(*this);
    const Observed before = observe();
    const auto r = resolveApprovalRequest(state(), paramsFor(at::kProposalApproval), kPolicy, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), errorName(c.expected));
    EXPECT_TRUE(observe() == before);
  }
}

// Roots are the steps without dependencies, in definition order, up to maximumConcurrentRuns. Five
// roots a to e, plus "f" depending on "a" and inserted second, give a, b, c, d: f is skipped and e
// is cut by the limit of 4.
TEST(WorkflowRoots, RootsInStepOrderUpToTheConcurrencyLimit) {
  WorkflowDefinition d = testing::detail::definition(testing::detail::Ids{});
  d.maximumConcurrentRuns = 4;
  // A copy of the first step, used as a template for new roots.
  WorkflowStep root = d.steps[0];
  d.steps = {};
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    root.id = id;
    d.steps.push_back(root);
  }
  WorkflowStep dependent = root;
  dependent.id = "f";
  dependent.dependsOn = {"a"};
  d.steps.insert(d.steps.begin() + 1, dependent);
  const auto roots = collectRootWorkflowSteps(d);
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<std::string>{"a", "b", "c", "d"}));

  // A limit of zero is refused rather than yielding no roots.
  d.maximumConcurrentRuns = 0;
  EXPECT_EQ(collectRootWorkflowSteps(d).error(), Error::InvalidWorkflow);
}

// Both an ending run and an ended run cancel the proposal at kNow, long before its deadline, and
// the sweep counts one resolution.
TEST_F(Approvals, SweepCancelsProposalsOfInactiveRunsWhateverTheirDeadline) {
  for (RunState s : {RunState::Cancelling, RunState::Failed}) {
    // The enum's numeric value labels the iteration.
    SCOPED_TRACE(static_cast<int>(s));
    TearDown();
    store.reopen();
    SetUp();
    proposerRun().state = s;
    const auto n = sweepWorkflowProposalExpiry(state(), kNow);
    ASSERT_TRUE(n) << errorName(n.error());
    EXPECT_EQ(*n, 1u);
    const Approval& a = approval(at::kProposalApproval);
    EXPECT_EQ(a.decision, ApprovalDecision::Cancelled);
    EXPECT_EQ(a.actor, kProposalParentInactiveActor);
    EXPECT_EQ(proposedWorkflow().terminalOutcome, "approval_cancelled");
    // Only proposals are swept.
    EXPECT_EQ(approval(kPlainApproval).decision, ApprovalDecision::Pending);
  }
}

TEST_F(Approvals, SweepExpiresAProposalAtItsDeadline) {
  const std::int64_t deadline = *approval(at::kProposalApproval).expiresAtMs;
  // One millisecond before the deadline, nothing is due.
  auto n = sweepWorkflowProposalExpiry(state(), deadline - 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(approval(at::kProposalApproval).decision, ApprovalDecision::Pending);

  // At the deadline itself the proposal expires under the expiry actor, and its workflow run is
  // cancelled with approval_expired.
  n = sweepWorkflowProposalExpiry(state(), deadline);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(approval(at::kProposalApproval).decision, ApprovalDecision::Expired);
  EXPECT_EQ(approval(at::kProposalApproval).actor, kProposalExpiryActor);
  EXPECT_EQ(proposedWorkflow().terminalOutcome, "approval_expired");
  EXPECT_TRUE(testing::newestCommitLoads(store));

  // Nothing is left to sweep.
  n = sweepWorkflowProposalExpiry(state(), deadline + 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// task.cancel sweeps after its own commit: the proposal of the run it
// cancels is settled in the same request, the cancellation first.
TEST_F(Approvals, CancellingTheProposersTaskCancelsItsPendingProposal) {
  // cancelLatestRun commits its cancellation and then sweeps, so two events follow: Cancellation
  // first, then ApprovalResolved.
  const std::size_t eventsBefore = state().events.size();
  const auto cancelled = cancelLatestRun(state(), proposerRun().taskId, kNow);
  ASSERT_TRUE(cancelled) << errorName(cancelled.error());
  EXPECT_EQ(cancelled->state, RunState::Cancelling);
  const Approval& a = approval(at::kProposalApproval);
  EXPECT_EQ(a.decision, ApprovalDecision::Cancelled);
  EXPECT_EQ(a.actor, kProposalParentInactiveActor);
  EXPECT_EQ(proposedWorkflow().terminalOutcome, "approval_cancelled");
  ASSERT_EQ(state().events.size(), eventsBefore + 2);
  EXPECT_EQ(state().events[eventsBefore].kind, EventKind::Cancellation);
  EXPECT_EQ(lastEvent().kind, EventKind::ApprovalResolved);
  // Only proposals are swept: the run's other approvals are left as they were.
  EXPECT_EQ(approval(kPlainApproval).decision, ApprovalDecision::Pending);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(Approvals, SweepAfterAClockStepBackNeverStoresTimesBeforeTheRequest) {
  proposerRun().state = RunState::Cancelling;
  const std::int64_t requested = approval(at::kProposalApproval).requestedAtMs;
  // The clock is 5000 ms before the proposal's request. The stored times are raised to
  // requestedAtMs instead of going back.
  const auto n = sweepWorkflowProposalExpiry(state(), requested - 5000);
  ASSERT_TRUE(n) << errorName(n.error());
  EXPECT_EQ(approval(at::kProposalApproval).resolvedAtMs, requested);
  EXPECT_EQ(proposedWorkflow().finishedAtMs, requested);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

TEST_F(Approvals, SweepRefusals) {
  // Durability is checked before any proposal is looked at.
  state().durabilityLost = true;
  EXPECT_EQ(sweepWorkflowProposalExpiry(state(), kNow).error(), Error::DurabilityUnavailable);
  // Restored in memory only, so the second refusal comes from the missing run.
  state().durabilityLost = false;
  approval(at::kProposalApproval).runId = orchestrationId("0b0b0000", 77);
  EXPECT_EQ(sweepWorkflowProposalExpiry(state(), kNow).error(), Error::CorruptStore);
}

TEST_F(Approvals, RuntimeBindingCheck) {
  // A copy, so the loop below can vary it without touching the stored approval.
  const Approval bound = approval(kRuntimeApproval);
  const RuntimeSession& session = state().runtimeSessions.back();
  // The session exists and serves the approval's run and generation in the approval's own process,
  // so the check passes.
  EXPECT_TRUE(checkApprovalRuntimeBinding(state(), bound, session.id, session.processInstanceId));
  // An unknown session id is reported as an unknown session, not as a binding mismatch.
  EXPECT_EQ(checkApprovalRuntimeBinding(state(), bound, orchestrationId("5e550000", 9), session.processInstanceId)
                .error(),
            Error::UnknownRuntimeSession);
  EXPECT_EQ(checkApprovalRuntimeBinding(state(), bound, session.id, orchestrationId("9a0c0000", 9)).error(),
            Error::ApprovalDeliveryBindingMismatch);
  // Another run, another generation, or no generation at all each make the session no longer serve
  // the approval.
  for (auto change : std::vector<std::function<void(Approval&)>>{
           [](Approval& a) { a.runId = orchestrationId("0b0b0000", 77); },
           [](Approval& a) { a.runGeneration = 2; },
           [](Approval& a) { a.runGeneration.reset(); },
       }) {
    Approval other = bound;
    change(other);
    EXPECT_EQ(checkApprovalRuntimeBinding(state(), other, session.id, session.processInstanceId).error(),
              Error::ApprovalDeliveryBindingMismatch);
  }
}

// A full table: the state's own four approvals, pending plain approvals
// up to position 10, `compactable` decided workflow proposals, and pending
// plain approvals up to `total`. Each proposal is whole, as proposing
// leaves it (its own workflow run waiting with every step blocked, its
// approval and its receipt), made by runs of the proposer's agent, each in
// a task of its own and within the proposals a run may hold. The table is
// loaded as start-up loads a state and the proposals are approved through
// resolveApproval in one change; approvals past the table's bound are put
// in afterwards, never committed.
class Compaction : public Approvals {
 protected:
  // 32 per proposer run, so filling 100 proposals uses four runs.
  static constexpr std::size_t kProposalsPerRun = 32;  // a run may hold 64

  // The table is bounded, so at most kMaxApprovals go through the loader. For fill(kMaxApprovals,
  // 100): the 4 seeded approvals are topped up to 10 plain ones, 100 proposals follow at positions
  // 10 to 109, and plain approvals fill the rest.
  void fill(std::size_t total, std::size_t compactable) {
    StateDocument d;
    ASSERT_TRUE(readStateDocument(testing::wholeDocument(state()), d));
    const Approval plain = d.approvals[kPlainApproval];
    const std::size_t loaded = std::min(total, kMaxApprovals);
    // One counter shared by plain ids and proposal keys, so every id and key is distinct.
    std::size_t n = 0;
    const auto addPlain = [&](std::vector<Approval>& table, std::size_t upTo) {
      for (; table.size() < upTo; ++n) {
        Approval a = plain;
        a.id = orchestrationId("b1a90000", n);
        table.push_back(a);
      }
    };
    addPlain(d.approvals, std::min<std::size_t>(loaded, 10));
    std::vector<std::string> proposals;
    // The loop also stops when the table reaches the loaded size, so proposals never push it past
    // the bound.
    for (std::size_t k = 0; k < compactable && d.approvals.size() < loaded; ++k, ++n) {
      // A new proposer every 32 proposals: k = 0, 32, 64 and 96 start runs 0 to 3.
      if (k % kProposalsPerRun == 0) addProposer(d, k / kProposalsPerRun);
      proposals.push_back(addProposal(d, d.runs.back(), "propose-" + std::to_string(n)));
    }
    addPlain(d.approvals, loaded);
    const auto decoded = decodeState(state(), testing::documentText(d));
    ASSERT_TRUE(decoded) << errorName(decoded.error());

    if (!proposals.empty()) {
      // All the proposals are approved in one change through resolveApproval, one millisecond
      // after their request, which leaves them decided and consumed and so compactable.
      const auto approved = changeState(state(), [&](StateChange&) -> Result<void> {
        for (const std::string& id : proposals) {
          // Positions are found again by id after the decode rather than taken from the document.
          const std::size_t at = *findIndex<Approval>(state(), id);
          const auto r = resolveApproval(state(), at, ApprovalDecision::Approved, "operator",
                                         state().approvals[at].requestedAtMs + 1);
          if (!r) return fail(r.error());
        }
        return {};
      });
      ASSERT_TRUE(approved) << errorName(approved.error());
    }
    // Appended in memory past the bound and never committed; for a total of kMaxApprovals + 2 this
    // leaves two extra approvals.
    addPlain(state().approvals, total);
  }

  // Run `i` of the proposer's agent, in a task of its own.
  static void addProposer(StateDocument& d, std::size_t i) {
    // Copies of the proposer's task and run under new ids from `i`; the run becomes its task's
    // latest run.
    Task t = d.tasks[at::kProposerTask];
    divida::Run r = d.runs[at::kProposerRun];
    t.id = orchestrationId("7a5c0000", i);
    t.latestRunId = orchestrationId("0b0c0000", i);
    r.id = t.latestRunId;
    r.taskId = t.id;
    d.tasks.push_back(std::move(t));
    d.runs.push_back(std::move(r));
  }

  // A proposal of `proposer` under `key`, shaped as the state's own: its
  // workflow run and step runs, its approval and its receipt, every id
  // derived from the key. Returns the approval's id.
  static std::string addProposal(StateDocument& d, const divida::Run& proposer, const std::string& key) {
    WorkflowRun w = d.workflowRuns[at::kProposedWorkflowRun];
    std::vector<WorkflowStepRun> steps;
    // The step runs of the seed's proposed workflow, collected before the copy gets its new id.
    for (const WorkflowStepRun& s : d.workflowStepRuns) {
      if (s.workflowRunId == w.id) steps.push_back(s);
    }
    // Ids come from the key through name-based UUIDs, so each proposal's workflow run and approval
    // stay distinct and tied to the key.
    w.id = nameBasedUuid(key, kNsWorkflowProposalRun);
    w.invokingRunId = proposer.id;
    for (WorkflowStepRun& s : steps) s.workflowRunId = w.id;

    Approval a = d.approvals[at::kProposalApproval];
    a.id = nameBasedUuid(key, kNsWorkflowProposalApproval);
    a.runId = proposer.id;
    a.workflowProposal->workflowRunId = w.id;
    a.workflowProposal->idempotencyKey = key;
    // Recomputed because both the proposer and the proposal differ from the seed's.
    a.payloadDigest = testing::proposalApprovalPayloadDigest(proposer, *a.workflowProposal);

    // The receipt must name the same key, approval, workflow run and parent run as the proposal;
    // compaction compares candidates against it.
    OrchestrationReceipt r = d.orchestrationReceipts[at::kProposalReceipt];
    r.key = key;
    r.entityId = a.id;
    r.workflowProposalReceipt->proposalId = a.id;
    r.workflowProposalReceipt->workflowRunId = w.id;
    r.workflowProposalReceipt->parentRunId = proposer.id;

    d.workflowRuns.push_back(std::move(w));
    d.workflowStepRuns.insert(d.workflowStepRuns.end(), steps.begin(), steps.end());
    d.approvals.push_back(a);
    d.orchestrationReceipts.push_back(std::move(r));
    return a.id;
  }

  // Approval ids in table order, for comparing the order that remains after a compaction.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Approval& a : state().approvals) out.push_back(a.id);
    return out;
  }
};

TEST_F(Compaction, FullTableLosesTheFirst64DecidedProposals) {
  // 100 decided proposals, but one compaction removes at most 64.
  fill(kMaxApprovals, 100);
  std::vector<std::string> expected;
  std::vector<std::string> removed;
  for (const Approval& a : state().approvals) {
    // Walks the table in order: the first 64 consumed proposals are removed, and every other
    // approval, including the seed's pending proposal, keeps its place.
    const bool candidate = a.workflowProposal && a.consumedAtMs && removed.size() < kMaxCompactedApprovals;
    (candidate ? removed : expected).push_back(a.id);
  }
  const auto n = compactTerminalProposalApprovals(state(), kNow);
  ASSERT_TRUE(n) << errorName(n.error());
  EXPECT_EQ(*n, kMaxCompactedApprovals);
  EXPECT_EQ(ids(), expected);

  const Event& e = lastEvent();
  // A diagnostic event tied to no run and no run state, with one entity_delete reference per
  // removed approval, in table order.
  EXPECT_EQ(e.kind, EventKind::RuntimeDiagnostic);
  EXPECT_EQ(e.summary, "terminal workflow proposal approvals compacted");
  EXPECT_EQ(e.runId, kNilUuid);
  EXPECT_FALSE(e.state);
  ASSERT_EQ(e.changes.size(), kMaxCompactedApprovals);
  for (std::size_t i = 0; i < removed.size(); ++i) {
    EXPECT_EQ(std::get<EntityRef>(e.changes[i].payload), (EntityRef{EntityKind::Approval, removed[i]}));
  }
  StateDocument committed;
  ASSERT_TRUE(readStateDocument(testing::newestDocument(store.journal()), committed));
  // The committed document holds 2048 - 64 = 1984 approvals.
  EXPECT_EQ(committed.approvals.size(), kMaxApprovals - kMaxCompactedApprovals);
}

TEST_F(Compaction, NothingGoesWithoutRoomToGain) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t compactable;
  };
  // Not full; full with nothing to remove; or 2050 entries with 2 removable, where removing both
  // would still leave 2048, a full table. Each returns 0 with nothing changed.
  for (const Case& c : {Case{"table not full", kMaxApprovals - 1, 10}, Case{"none compactable", kMaxApprovals, 0},
                        Case{"fewer than needed", kMaxApprovals + 2, 2}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    store.reopen();
    SetUp();
    fill(c.total, c.compactable);
    const Observed before = observe();
    const auto n = compactTerminalProposalApprovals(state(), kNow);
    ASSERT_TRUE(n) << errorName(n.error());
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(observe() == before);
  }
}

// Each case breaks the receipt of one candidate; the whole compaction is refused as CorruptStore
// and nothing is removed.
TEST_F(Compaction, CandidateWithoutItsMatchingReceiptIsCorrupt) {
  struct Case {
    const char* name;
    std::function<void(std::vector<OrchestrationReceipt>&, std::size_t)> change;
  };
  const std::vector<Case> cases = {
      {"receipt missing", [](auto& r, std::size_t i) { r.erase(r.begin() + static_cast<std::ptrdiff_t>(i)); }},
      {"receipt of another kind",
       [](auto& r, std::size_t i) { r[i].kind = OrchestrationReceiptKind::WorkflowStart; }},
      {"receipt without its proposal", [](auto& r, std::size_t i) { r[i].workflowProposalReceipt.reset(); }},
      {"proposal that differs", [](auto& r, std::size_t i) { r[i].workflowProposalReceipt->expiresAtMs += 1; }},
      {"an earlier receipt that differs",
       [](auto& r, std::size_t i) {
         // A second receipt for the same proposal under another key, placed first and differing,
         // also makes the candidate corrupt even though its own receipt still matches.
         OrchestrationReceipt earlier = r[i];
         earlier.key = "earlier";
         earlier.workflowProposalReceipt->attachmentRevision = 2;
         r.insert(r.begin(), earlier);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store.reopen();
    SetUp();
    // Exactly 64 compactable, so every proposal is a candidate, the last one included.
    fill(kMaxApprovals, 64);
    // Break the receipt of the last candidate.
    auto& receipts = state().orchestrationReceipts;
    // addProposal appended receipts in order, so the last receipt belongs to the last candidate.
    c.change(receipts, receipts.size() - 1);
    const Observed before = observe();
    const auto n = compactTerminalProposalApprovals(state(), kNow);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), Error::CorruptStore);
    EXPECT_TRUE(observe() == before);
  }
}

}  // namespace
}  // namespace orvex::divida
