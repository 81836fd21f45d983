// The service tick over a real store and real shell-script agents in the
// pool: the pool step and its budget, entries leaving the pool when their
// process is lost, parked processes taken back, prompt replies, expired
// permission requests, the restart reconciliation window, the durability
// and clock checks, workflow step reconciliation, and the flush of new
// events to the subscriber.
#include "divida/daemon/service_tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "divida/orchestration/workflow_start.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/testing/pooled_agent_fixture.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/loader.h"
#include "divida/state/testing/orchestration_state.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/state/testing/workflow_records.h"
#include "divida/usage/testing/usage_test_fixture.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;
using testing::canonicalId;

[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kSessionCancel = R"("method":"session/cancel")";
// Ticks are retried for at most this long while an agent process ends.
constexpr auto kSettleTime = std::chrono::seconds(3);

std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

class ServiceTick : public testing::UsageLedgerFixture {
 public:
  ServiceTick() {
    store.io.fixedWallClockMs = kNow;
    context.io = &store.io;
    context.state = &state();
    context.agentPool = std::make_shared<AgentPool>();
    testing::seatRun(state(), context.scheduler, runId);
    inbox = fs::path(store.dir.path()) / "agent.in";
  }

  AgentPool& pool() { return *context.agentPool; }
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }
  RuntimeSession& session() { return state().runtimeSessions[*findIndex<RuntimeSession>(state(), sessionId)]; }

  AgentPoolEntry& addAgent(const std::string& script, std::size_t slot = 0) {
    auto entry = testing::makePooledAgent(store.io, {taskId, runId, 1, sessionId, processId}, script);
    EXPECT_NE(entry, nullptr);
    if (!findIndex<RuntimeSession>(state(), sessionId)) testing::publishRunningSession(*entry, state(), 500);
    AgentPoolEntry& added = *entry;
    testing::placeInPool(pool(), slot, std::move(entry));
    return added;
  }

  // A deadline the pool step has time for.
  std::uint64_t openDeadline() { return static_cast<std::uint64_t>(monotonicMs(store.io)) + 1000; }

  Result<void> tick() { return serviceTick(context, openDeadline()); }

  // Ticks until `done` holds or kSettleTime has passed; the last outcome.
  template <typename Done>
  Result<void> tickUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSettleTime;
    Result<void> ticked = tick();
    while (ticked && !done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ticked = tick();
    }
    return ticked;
  }

  bool slotEmpty(std::size_t slot = 0) { return pool().slots[slot].entry == nullptr; }

  // A reconciling run of its own task whose last activity was `lastActivity`.
  std::string addReconcilingRun(std::size_t n, std::int64_t lastActivity) {
    const std::string id = canonicalId(200 + n);
    addWorkingRun(canonicalId(100 + n), id, canonicalId(300 + n));
    testing::seatRun(state(), context.scheduler, id);
    divida::Run& r = state().runs[*findIndex<divida::Run>(state(), id)];
    r.state = RunState::Reconciling;
    r.lastActivityAtMs = lastActivity;
    return id;
  }

  DaemonContext context;
  fs::path inbox;
};

TEST_F(ServiceTick, RestartWindowEndsReconcilingRunsExactlyAtItsEnd) {
  struct Case {
    const char* name;
    std::int64_t lastActivity;
    RunState expected;
  };
  const std::vector<Case> cases = {
      {"window just passed", kNow - kRestartReconciliationWindowMs, RunState::Lost},
      {"one millisecond left", kNow - kRestartReconciliationWindowMs + 1, RunState::Reconciling},
      {"sum saturates", std::numeric_limits<std::int64_t>::max() - 10, RunState::Reconciling},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) ids.push_back(addReconcilingRun(i, cases[i].lastActivity));
  ASSERT_EQ(outcome(tick()), "ok");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const divida::Run& r = state().runs[*findIndex<divida::Run>(state(), ids[i])];
    EXPECT_EQ(r.state, cases[i].expected);
    const bool lost = cases[i].expected == RunState::Lost;
    EXPECT_EQ(context.scheduler.find(ids[i])->state,
              lost ? SchedulerSlotState::Finished : SchedulerSlotState::Started);
    if (lost) {
      EXPECT_EQ(r.resultSummary, std::string(kRestartWindowExpiredSummary));
      EXPECT_EQ(r.finishedAtMs, kNow);
    }
  }
  // The working run is no reconciling run.
  EXPECT_EQ(run().state, RunState::Working);
}

TEST_F(ServiceTick, AConfiguredRestartWindowIsTheOneThatEnds) {
  context.restartReconciliationWindowMs = 2000;
  const std::string ended = addReconcilingRun(0, kNow - 2000);
  const std::string waiting = addReconcilingRun(1, kNow - 1999);
  ASSERT_EQ(outcome(tick()), "ok");
  EXPECT_EQ(state().runs[*findIndex<divida::Run>(state(), ended)].state, RunState::Lost);
  EXPECT_EQ(state().runs[*findIndex<divida::Run>(state(), waiting)].state, RunState::Reconciling);
}

TEST_F(ServiceTick, LostDurabilityAndAClockBefore1970EndEveryPass) {
  store.io.fixedWallClockMs = -1;
  EXPECT_EQ(outcome(tick()), "InvalidRoutineObservation");
  EXPECT_EQ(outcome(tick()), "InvalidRoutineObservation");
  store.io.fixedWallClockMs = kNow;
  EXPECT_EQ(outcome(tick()), "ok");
  state().durabilityLost = true;
  EXPECT_EQ(outcome(tick()), "DurabilityUnavailable");
  EXPECT_EQ(outcome(tick()), "DurabilityUnavailable");
}

TEST_F(ServiceTick, NewEventsArePushedToTheSubscriber) {
  SubscribeRequest request;
  request.afterCursor = eventCursors(state()).current;
  openEventSubscription(context.eventSubscription, state(), request, kNow);
  ASSERT_TRUE(context.eventSubscription.outbox.frames.empty());
  // A change made outside any request, as an agent's report would be.
  ASSERT_TRUE(advanceRunFromRuntime(state(), runId, 1, RunState::WaitingForApproval, kNow));
  ASSERT_EQ(outcome(tick()), "ok");
  ASSERT_EQ(context.eventSubscription.outbox.frames.size(), 1u);
  const OutboundFrame& frame = context.eventSubscription.outbox.frames.front();
  EXPECT_EQ(frame.kind, FrameKind::Push);
  EXPECT_EQ(frame.throughCursor, eventCursors(state()).current);
}

TEST_F(ServiceTick, WithTheBudgetSpentNoEntryIsHandledButTheOtherStepsRun) {
  addAgent("exit 0");
  const std::string reconciling = addReconcilingRun(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the agent has ended
  ASSERT_EQ(outcome(serviceTick(context, 0)), "ok");
  ASSERT_FALSE(slotEmpty());
  EXPECT_FALSE(pool().slots[0].entry->client->lost);
  EXPECT_EQ(run().state, RunState::Working);
  EXPECT_EQ(state().runs[*findIndex<divida::Run>(state(), reconciling)].state, RunState::Lost);
}

// A pass that runs out of budget remembers the slot it did not reach and
// the next pass starts there, so an agent in a low slot whose every line
// outlasts the budget cannot keep the later slots waiting.
TEST_F(ServiceTick, APassOutOfBudgetResumesAtTheSlotItDidNotReach) {
  addAgent("exit 0", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the agent has ended
  ASSERT_EQ(outcome(serviceTick(context, 0)), "ok");
  EXPECT_FALSE(slotEmpty(2));
  EXPECT_EQ(pool().nextTickSlot, 2u);
  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty(2); })), "ok");
  EXPECT_TRUE(slotEmpty(2));
  EXPECT_EQ(pool().nextTickSlot, 0u);
}

TEST_F(ServiceTick, AnAgentThatExitsMidTurnLeavesItsRunLostAndThePool) {
  addAgent("exit 0");
  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty(); })), "ok");
  EXPECT_TRUE(slotEmpty());
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(session().state, RuntimeSessionState::Lost);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);
  // Later passes have nothing left to do with it.
  EXPECT_EQ(outcome(tick()), "ok");
}

TEST_F(ServiceTick, AnIdleReusableEntryWhoseAgentEndedLeavesThePool) {
  AgentPoolEntry& entry = addAgent("exit 0");
  entry.reusable = true;
  entry.idle = true;
  entry.idleSinceMs = kNow;
  entry.boundBackendSessionId.reset();
  ASSERT_TRUE(isIdleReusable(entry));
  const std::size_t events = state().events.size();
  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty(); })), "ok");
  EXPECT_TRUE(slotEmpty());
  // An idle process serves no run: nothing is recorded for its last one.
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(run().state, RunState::Working);
}

TEST_F(ServiceTick, AParkedEntryIsTakenBackAndNoLongerReportsForItsRun) {
  // The agent answers its open prompt with an error at once, then exits
  // once it has been told to cancel.
  const std::string script =
      R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"late"}}'; )"
      "read -r line; printf '%s\\n' \"$line\" > '" + inbox.string() + "'; exit 0";
  AgentPoolEntry& entry = addAgent(script);
  auto prompt = registerPendingRequest(*entry.client, PendingRequestKind::SessionPrompt, testing::kPooledAgentSession);
  ASSERT_TRUE(prompt);
  entry.promptRequestId = *prompt;
  entry.promptInFlight = true;
  entry.delegationParked = true;

  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty() || !entry.promptInFlight; })), "ok");
  // A pass reads an agent again while it has more to say, so the reply and
  // the agent's exit may both fall in one tick.
  if (!slotEmpty()) {
    EXPECT_FALSE(entry.delegationParked);
    EXPECT_TRUE(entry.delegationUnparking);
    EXPECT_FALSE(entry.promptInFlight);
  }
  EXPECT_NE(testing::awaitInbox(inbox, kSessionCancel).find(kSessionCancel), std::string::npos);
  // The error reply came after the process was taken back: dropped.
  EXPECT_EQ(run().state, RunState::Working);

  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty(); })), "ok");
  EXPECT_TRUE(slotEmpty());
  // The process is lost, but the run it was parked for keeps its state.
  EXPECT_EQ(run().state, RunState::Working);
  EXPECT_EQ(session().state, RuntimeSessionState::Lost);
}

TEST_F(ServiceTick, AParkedEntryWithoutAnAgentSessionIsAbandoned) {
  AgentPoolEntry& entry = addAgent(testing::recordingAgentScript(inbox));
  entry.delegationParked = true;
  entry.boundBackendSessionId.reset();
  const std::string reconciling = addReconcilingRun(1, 0);
  ASSERT_EQ(outcome(tick()), "ok");
  EXPECT_TRUE(slotEmpty());
  // The pass went on after the entry.
  EXPECT_EQ(state().runs[*findIndex<divida::Run>(state(), reconciling)].state, RunState::Lost);
}

TEST_F(ServiceTick, PromptRepliesClearTheFlagAndAnErrorEndsTheTurnFailed) {
  struct Case {
    const char* name;
    std::string reply;
    std::uint8_t protocolVersion;
    RunState expected;
  };
  // Under protocol 2 a prompt reply carries nothing of the turn's end, so
  // only the flag is cleared.
  const std::vector<Case> cases = {
      {"result", R"({"jsonrpc":"2.0","id":1,"result":{}})", 2, RunState::Working},
      {"error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})", 1, RunState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPoolEntry& entry = addAgent("printf '%s\\n' '" + c.reply + "'; exec 3>&1; exec cat > /dev/null");
    entry.client->capabilities.protocolVersion = c.protocolVersion;
    auto prompt = registerPendingRequest(*entry.client, PendingRequestKind::SessionPrompt,
                                         testing::kPooledAgentSession);
    ASSERT_TRUE(prompt);
    entry.promptRequestId = *prompt;
    entry.promptInFlight = true;
    ASSERT_EQ(outcome(tickUntil([&] { return !entry.promptInFlight; })), "ok");
    EXPECT_FALSE(entry.promptInFlight);
    EXPECT_EQ(entry.promptRequestId, 0);
    EXPECT_EQ(run().state, c.expected);
    EXPECT_EQ(findPendingRequest(*entry.client, *prompt), nullptr);
  }
}

// What one agent does wrong ends that agent, never the daemon: here an
// error reply to a prompt of an entry that has lost track of its session.
TEST_F(ServiceTick, AFailureOfOneAgentEndsThatAgentNotTheServeLoop) {
  AgentPoolEntry& entry = addAgent(
      R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}}'; exec 3>&1; exec cat > /dev/null)");
  auto prompt = registerPendingRequest(*entry.client, PendingRequestKind::SessionPrompt, testing::kPooledAgentSession);
  ASSERT_TRUE(prompt);
  entry.promptRequestId = *prompt;
  entry.promptInFlight = true;
  entry.boundBackendSessionId.reset();
  ASSERT_EQ(outcome(tickUntil([&] { return slotEmpty(); })), "ok");
  EXPECT_TRUE(slotEmpty());
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(outcome(tick()), "ok");
}

TEST_F(ServiceTick, AnExpiredPermissionRequestIsAnsweredAndItsAgentAbandoned) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"agent-session-1",)"
      R"("toolCall":{"toolCallId":"t1","title":"edit"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"reject","name":"Reject","kind":"reject_once"}]}})";
  AgentPoolEntry& entry = addAgent(testing::recordingAgentScript(inbox, request));
  // The request becomes a pending approval and the run waits.
  ASSERT_EQ(outcome(tickUntil([&] { return !state().approvals.empty(); })), "ok");
  ASSERT_EQ(state().approvals.size(), 1u);
  EXPECT_EQ(run().state, RunState::WaitingForApproval);
  ASSERT_EQ(entry.client->permissionRequests.size(), 1u);
  ASSERT_TRUE(entry.client->permissionRequests[0].bound);
  ASSERT_EQ(outcome(tick()), "ok");
  EXPECT_FALSE(slotEmpty());  // not due yet

  entry.client->permissionRequests[0].deadlineMs = monotonicMs(store.io) - 1;
  ASSERT_EQ(outcome(tick()), "ok");
  EXPECT_TRUE(slotEmpty());
  const Approval& approval = state().approvals[0];
  ASSERT_TRUE(approval.runtimeDelivery);
  EXPECT_EQ(approval.runtimeDelivery->state, RuntimeDeliveryState::Expired);
  // The agent waited in vain: its process is lost for the run.
  EXPECT_EQ(run().state, RunState::Lost);
}

// Each step of the tick is one change. The proposal settlement step here
// settles the proposal of a run that is being cancelled, then meets a
// proposal whose run is gone: the step fails part way, and nothing it did
// before stays, in memory or on disk. Without the broken proposal the same
// step settles the first one.
TEST(ServiceTickSteps, AStepThatFailsPartWayLeavesTheStateAsItWas) {
  namespace at = testing::at;
  testing::StoreFixture store;
  ASSERT_TRUE(decodeState(*store.state, testing::documentText(testing::validOrchestrationState())));
  DurableState& state = *store.state;
  store.io.fixedWallClockMs = testing::detail::kT0 + 10'000;
  DaemonContext context;
  context.io = &store.io;
  context.state = &state;
  const auto deadline = [&] { return static_cast<std::uint64_t>(monotonicMs(store.io)) + 1000; };

  state.runs[at::kProposerRun].state = RunState::Cancelling;
  Approval orphan = state.approvals[at::kProposalApproval];
  orphan.id = testing::orchestrationId("a9900000", 9);
  orphan.runId = testing::orchestrationId("0b0b0000", 77);
  state.approvals.push_back(orphan);
  const std::string before = testing::wholeDocument(state);
  const std::string journal = store.journal();

  ASSERT_EQ(outcome(serviceTick(context, deadline())), "ok");
  EXPECT_EQ(testing::wholeDocument(state), before);
  EXPECT_EQ(store.journal(), journal);
  EXPECT_EQ(state.approvals[at::kProposalApproval].decision, ApprovalDecision::Pending);

  state.approvals.pop_back();
  ASSERT_EQ(outcome(serviceTick(context, deadline())), "ok");
  EXPECT_EQ(state.approvals[at::kProposalApproval].decision, ApprovalDecision::Cancelled);
  EXPECT_NE(store.journal(), journal);
}

// Step reconciliation in the tick: a delegation bound to a step moves it
// and its run, and is written; a delegation the pass cannot take (bound to
// a step that is still blocked, which the store holds as it loads) is left
// as it is and the tick goes on.
TEST(ServiceTickSteps, WorkflowStepsFollowTheirDelegationsAndABadOneIsSkipped) {
  testing::StoreFixture store;
  DurableState& state = *store.state;
  store.io.fixedWallClockMs = kNow;
  DaemonContext context;
  context.io = &store.io;
  context.state = &state;
  state.workflowDefinitions.push_back(
      testing::workflowDefinition({testing::delegationStep("a"), testing::delegationStep("b", {"a"})}));
  const WorkflowAttachment attachment = testing::stepDelegationAttachment();
  state.workflowAttachments.push_back(attachment);
  WorkflowStartRequest request;
  request.protocolMajor = 1;
  request.attachmentId = attachment.id;
  request.attachmentRevision = attachment.revision;
  request.idempotencyKey = "k1";
  auto started = startWorkflowRun(state, request, controlApiActor(), kNow - 10);
  ASSERT_TRUE(started);
  const std::string workflowRunId = started->run.id;
  testing::addStepDelegation(state, 1, workflowRunId, "a", DelegationState::Running);
  testing::addStepDelegation(state, 2, workflowRunId, "b", DelegationState::Running);
  const std::string journal = store.journal();

  ASSERT_EQ(outcome(serviceTick(context, static_cast<std::uint64_t>(monotonicMs(store.io)) + 1000)), "ok");
  EXPECT_EQ(state.workflowStepRuns[0].state, StepRunState::Waiting);
  EXPECT_EQ(state.workflowStepRuns[1].state, StepRunState::Blocked);
  EXPECT_EQ(state.workflowRuns[0].state, WorkflowRunState::WaitingOnDelegation);
  EXPECT_NE(store.journal(), journal);
  EXPECT_NE(testing::newestDocument(store.journal()).find(R"("state":"waiting_on_delegation")"), std::string::npos);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

}  // namespace
}  // namespace orvex::divida
