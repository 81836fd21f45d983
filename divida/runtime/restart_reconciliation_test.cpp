// Restart reconciliation and the workflow proposals that waited while the
// daemon was down: the sweep runs first, so a proposal whose run had
// already stopped is cancelled and one past its deadline expires, each
// before any session or run moves; one still in time keeps waiting. Every
// state the pass commits loads again with the start-up loader.
#include "divida/runtime/restart_reconciliation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "divida/state/loader.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/approval_resolution.h"
#include "divida/state/testing/orchestration_state.h"

namespace orvex::divida {
namespace {

namespace at = testing::at;
using testing::detail::kT0;

constexpr std::int64_t kNow = kT0 + 10'000;
constexpr std::string_view kTerminal = "0123456789abcdef0123456789abcdef";

class RestartReconciliation : public ::testing::Test {
 public:
  // The valid orchestration state as loaded at start-up, after `change`:
  // the proposer run waits for its workflow proposal, which is pending.
  void load(const std::function<void(StateDocument&)>& change) {
    StateDocument d = testing::validOrchestrationState();
    change(d);
    ASSERT_TRUE(decodeState(state(), testing::documentText(d)));
  }

  DurableState& state() { return *store.state; }
  const Approval& proposal() { return state().approvals[at::kProposalApproval]; }
  const divida::Run& proposerRun() { return state().runs[at::kProposerRun]; }
  const WorkflowRun& proposedWorkflow() { return state().workflowRuns[at::kProposedWorkflowRun]; }
  std::int64_t deadline() { return *proposal().expiresAtMs; }


  testing::StoreFixture store;
};

TEST_F(RestartReconciliation, SettlesWaitingProposalsBeforeTheRunsMove) {
  struct Case {
    const char* name;
    std::function<void(StateDocument&)> change;
    bool pastDeadline;
    ApprovalDecision decision;
    std::optional<std::string_view> actor;
    std::optional<std::string> terminalOutcome;
    RunState proposerAfter;
  };
  const std::vector<Case> cases = {
      {"run already ended", [](StateDocument& d) { d.runs[at::kProposerRun].state = RunState::Failed; }, false,
       ApprovalDecision::Cancelled, kProposalParentInactiveActor, "approval_cancelled", RunState::Failed},
      {"run cancelling, then lost", [](StateDocument& d) { d.runs[at::kProposerRun].state = RunState::Cancelling; },
       false, ApprovalDecision::Cancelled, kProposalParentInactiveActor, "approval_cancelled", RunState::Lost},
      // The run's state does not matter once the deadline has passed.
      {"deadline passed", [](StateDocument&) {}, true, ApprovalDecision::Expired, kProposalExpiryActor,
       "approval_expired", RunState::Lost},
      // A run with a kept terminal may still be reattached: its proposal
      // keeps waiting.
      {"in time, terminal kept",
       [](StateDocument& d) { d.runs[at::kProposerRun].zuzaSessionId = std::string(kTerminal); }, false,
       ApprovalDecision::Pending, std::nullopt, std::nullopt, RunState::Reconciling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    store.reopen();
    load(c.change);
    const std::int64_t now = c.pastDeadline ? deadline() : deadline() - 1;
    ASSERT_EQ(proposal().decision, ApprovalDecision::Pending);

    const auto r = reconcileRestart(state(), now);
    ASSERT_TRUE(r) << errorName(r.error());

    EXPECT_EQ(proposal().decision, c.decision);
    EXPECT_EQ(proposal().actor, c.actor);
    EXPECT_EQ(proposedWorkflow().terminalOutcome, c.terminalOutcome);
    EXPECT_EQ(proposerRun().state, c.proposerAfter);
    ASSERT_FALSE(state().events.empty());
    const Event& first = state().events.front();
    if (c.decision != ApprovalDecision::Pending) {
      // Settled while the run was as the daemon left it: the first change.
      EXPECT_EQ(first.kind, EventKind::ApprovalResolved);
      EXPECT_EQ(first.approvalId, proposal().id);
    } else {
      EXPECT_TRUE(std::ranges::none_of(state().events,
                                       [](const Event& e) { return e.kind == EventKind::ApprovalResolved; }));
    }
    for (const RuntimeSession& s : state().runtimeSessions) EXPECT_EQ(s.state, RuntimeSessionState::Lost);
    EXPECT_TRUE(testing::newestCommitLoads(store));
  }
}

TEST_F(RestartReconciliation, ASweepFailureEndsThePassBeforeAnythingMoves) {
  load([](StateDocument&) {});
  // A proposal whose run is gone: the store is corrupt.
  state().approvals[at::kProposalApproval].runId = testing::orchestrationId("0b0b0000", 77);
  const std::vector<RuntimeSession> sessions = state().runtimeSessions;
  const std::vector<divida::Run> runs = state().runs;

  const auto r = reconcileRestart(state(), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::CorruptStore);
  EXPECT_EQ(state().runtimeSessions, sessions);
  EXPECT_EQ(state().runs, runs);
  EXPECT_TRUE(state().events.empty());
}

}  // namespace
}  // namespace orvex::divida
