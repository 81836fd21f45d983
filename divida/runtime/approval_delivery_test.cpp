// Handing a decided approval to the agent that waits for it: a real agent
// process (a shell script) asks for permission, the request becomes an
// approval, the approval is decided, and the delivery writes the answer
// the agent reads back, byte for byte. Also the refusals that leave agent
// and state alone, and the two failures that give the process up. Every
// state a delivery commits must load again with the start-up loader.
#include "divida/runtime/approval_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "divida/state/testing/store_fixture.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/scheduler.h"
#include "divida/runs/testing/seeded_records.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

constexpr std::int64_t kT0 = 1'765'706'550'000;
constexpr std::int64_t kAskedAt = kT0 + 100;
constexpr std::int64_t kResolvedAt = kT0 + 200;
constexpr std::int64_t kDeliveredAt = kT0 + 300;
const std::string kPolicy(64, '7');

using testing::idOf;

const std::string kRun = idOf(3), kSession = idOf(10), kProcess = idOf(11);

// The agent's request 5 on session "s1": an edit with a choice of options.
const std::string kRequestLine =
    R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"s1",)"
    R"("title":"Edit file","subject":{"type":"tool_call","toolCall":{"kind":"edit"}},"options":[)"
    R"({"optionId":"always","name":"Always","kind":"allow_always"},)"
    R"({"optionId":"once","name":"Once","kind":"allow_once"},)"
    R"({"optionId":"never","name":"Never","kind":"reject_always"},)"
    R"({"optionId":"not-now","name":"Not now","kind":"reject_once"}]}})"
    "\n";

std::string selected(const std::string& option) {
  return R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":")" + option + "\"}}}\n";
}
const std::string kCancelledAnswer = R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"cancelled"}}})" "\n";

// A run waiting for approval in runtime session kSession of process
// kProcess; an agent that has asked request 5 and copies the first line it
// reads to a file; a pool whose one live entry serves the session. The
// request is bound and stored as an approval.
class Delivery : public ::testing::Test {
 public:
  void SetUp() override {
    seedState();
    auto client =
        testing::spawnReadyShellAgent(io, dir->path(), kRequestLine, "head -n 1 > '" + *dir / "answers" + "'; exec sleep 60");
    ASSERT_TRUE(client);
    const auto handled = handleAcpInbound(*client, monotonicMs(io) + 10'000);
    ASSERT_TRUE(handled) << errorName(handled.error());
    ASSERT_EQ(client->sessions[0].observations.size(), 1u);
    const ObservationBody body = client->sessions[0].observations[0].body;

    auto e = std::make_unique<AgentPoolEntry>();
    e->io = &io;
    e->session.runId = kRun;
    e->session.runGeneration = 1;
    e->session.runtimeSessionId = kSession;
    e->session.processInstanceId = kProcess;
    e->backendId = "test-agent";
    e->policyDigest = kPolicy;
    e->launchDigest = std::string(64, 'a');
    e->negotiatedProtocolVersion = 1;
    e->boundBackendSessionId = "s1";
    e->client = std::move(client);
    entry = e.get();
    pool.slots[1].entry = std::move(e);
    pool.slots[1].owning = true;

    const RuntimeSessionContext context = runtimeSessionContextOf(*entry, state());
    const auto binding = permissionBindingIdForContext(context, body);
    ASSERT_TRUE(binding);
    ASSERT_TRUE(bindPermissionRequest(*entry->client, AcpRequestId(std::int64_t{5}), binding->bindingId,
                                      binding->bindingDigest));
    const auto stored = requestRuntimeApproval(context, body, kAskedAt);
    ASSERT_TRUE(stored && *stored);
    approvalId = binding->bindingId;
  }

  void TearDown() override {
    if (entry != nullptr) entry->client.reset();
  }

  // A new store, agent and pool, for the next case of a table.
  void fresh() {
    TearDown();
    entry = nullptr;
    store.reopen();
    scheduler = Scheduler{};
    pool = AgentPool{};
    dir.emplace();
    SetUp();
  }

  void seedState() {
    DurableState& s = state();
    testing::seedTaskAndRun(s, {idOf(1), kRun, idOf(2), idOf(4), RunState::WaitingForApproval, kT0});
    ASSERT_TRUE(setRuntimeSessionState(
        s, testing::agentReportedSession(kSession, kRun, kProcess, "s1", RuntimeSessionState::RequiresAction,
                                         kT0 + 10)));

    SchedulerSlot slot;
    slot.runId = SlotId::from(kRun);
    slot.workspaceId = SlotId::from(idOf(2));
    ASSERT_TRUE(scheduler.insertSchedulerSlotInState(slot, SchedulerSlotState::Blocked));
  }

  Result<Approval> resolve(ApprovalDecision decision) {
    const Approval& a = approval();
    return resolveApprovalRequest(state(), {a.id, decision, *a.nonce, "operator", 1, a.payloadDigest}, kPolicy,
                                  kResolvedAt);
  }

  // What the agent has read: one line, or nothing after a short wait.
  std::string answers(bool expectLine = true) {
    return testing::awaitFileLines(*dir / "answers", 1, expectLine ? testing::kFileLookAttempts : 20);
  }


  DurableState& state() { return *store.state; }
  const Approval& approval() { return state().approvals[*findIndex<Approval>(state(), approvalId)]; }
  const divida::Run& run() { return state().runs[0]; }
  const RuntimeSession& session() { return state().runtimeSessions[0]; }
  SchedulerSlotState slotState() { return scheduler.find(kRun)->state; }

  testing::StoreFixture store;
  std::optional<testing::TempDir> dir{std::in_place};
  PosixIo io;
  Scheduler scheduler;
  AgentPool pool;
  AgentPoolEntry* entry = nullptr;
  std::string approvalId;
};

TEST_F(Delivery, TheDecisionReachesTheAgentAndIsConsumed) {
  struct Case {
    ApprovalDecision decision;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {ApprovalDecision::Approved, selected("once")},  // never the allow_always option
      {ApprovalDecision::Denied, selected("not-now")},
      {ApprovalDecision::Cancelled, kCancelledAnswer},
      {ApprovalDecision::Expired, kCancelledAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(records::enumName(c.decision)));
    fresh();
    ASSERT_TRUE(resolve(c.decision));
    const auto delivered = deliverApprovalDecision(pool, state(), scheduler, approvalId, kDeliveredAt);
    ASSERT_TRUE(delivered) << errorName(delivered.error());
    EXPECT_EQ(answers(), c.answer);
    EXPECT_EQ(*delivered, approval());
    EXPECT_EQ(delivered->decision, c.decision);
    EXPECT_EQ(delivered->runtimeDelivery->state, RuntimeDeliveryState::Delivered);
    EXPECT_EQ(delivered->runtimeDelivery->updatedAtMs, kDeliveredAt);
    EXPECT_EQ(delivered->consumedAtMs, kDeliveredAt);
    // The agent's turn goes on.
    EXPECT_EQ(run().state, RunState::Working);
    EXPECT_EQ(session().state, RuntimeSessionState::Running);
    EXPECT_EQ(slotState(), SchedulerSlotState::Started);
    EXPECT_TRUE(testing::newestCommitLoads(store));
  }
}

TEST_F(Delivery, NoLiveEntryLeavesTheDecisionPendingDelivery) {
  ASSERT_TRUE(resolve(ApprovalDecision::Approved));
  const Approval resolved = approval();
  const std::size_t events = state().events.size();
  for (auto change : std::vector<std::function<void(Delivery&)>>{
           [](Delivery& t) { t.entry->session.runtimeSessionId = idOf(99); },
           // Idle and reusable with no session bound: not live.
           [](Delivery& t) {
             t.entry->reusable = true;
             t.entry->idle = true;
             t.entry->boundBackendSessionId.reset();
           },
       }) {
    AgentPoolEntry saved;
    saved.session.runtimeSessionId = entry->session.runtimeSessionId;
    saved.boundBackendSessionId = entry->boundBackendSessionId;
    change(*this);
    const auto r = deliverApprovalDecision(pool, state(), scheduler, approvalId, kDeliveredAt);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(*r, resolved);
    EXPECT_EQ(r->runtimeDelivery->state, RuntimeDeliveryState::PendingDelivery);
    entry->session.runtimeSessionId = saved.session.runtimeSessionId;
    entry->boundBackendSessionId = saved.boundBackendSessionId;
    entry->reusable = entry->idle = false;
  }
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(answers(false), "");
}

TEST_F(Delivery, AnApprovalWithoutRuntimeDeliveryIsAnsweredUnchanged) {
  Approval plain = approval();
  plain.id = idOf(50);
  plain.runtimeDelivery.reset();
  state().approvals.push_back(plain);
  const auto r = deliverApprovalDecision(pool, state(), scheduler, plain.id, kDeliveredAt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, plain);
  EXPECT_EQ(deliverApprovalDecision(pool, state(), scheduler, idOf(51), kDeliveredAt).error(), Error::UnknownApproval);
}

TEST_F(Delivery, RefusalsLeaveTheAgentAndTheStateAlone) {
  struct Case {
    const char* name;
    bool resolveFirst;
    std::function<void(Delivery&)> change;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"parked on delegations", true, [](Delivery& t) { t.entry->delegationParked = true; },
       Error::RuntimeSessionParked},
      {"being unparked", true, [](Delivery& t) { t.entry->delegationUnparking = true; }, Error::RuntimeSessionParked},
      {"entry serves a later generation", true, [](Delivery& t) { t.entry->session.runGeneration = 2; },
       Error::ApprovalDeliveryBindingMismatch},
      {"entry serves another process", true, [](Delivery& t) { t.entry->session.processInstanceId = idOf(12); },
       Error::ApprovalDeliveryBindingMismatch},
      {"entry serves another run", true, [](Delivery& t) { t.entry->session.runId = idOf(13); },
       Error::ApprovalDeliveryBindingMismatch},
      {"approval without a generation", true,
       [](Delivery& t) {
         t.state().approvals[*findIndex<Approval>(t.state(), t.approvalId)].runGeneration.reset();
       },
       Error::ApprovalDeliveryBindingMismatch},
      {"not decided yet", false, [](Delivery&) {}, Error::ApprovalDecisionPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.resolveFirst) {
      ASSERT_TRUE(resolve(ApprovalDecision::Approved));
    }
    c.change(*this);
    const std::vector<Approval> approvals = state().approvals;
    const std::size_t events = state().events.size();
    const auto r = deliverApprovalDecision(pool, state(), scheduler, approvalId, kDeliveredAt);
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), errorName(c.expected));
    EXPECT_EQ(state().approvals, approvals);
    EXPECT_EQ(state().events.size(), events);
    EXPECT_EQ(run().state, RunState::WaitingForApproval);
    EXPECT_EQ(answers(false), "");
  }
}

// The agent's request was already answered: it cannot be answered again,
// so the delivery failed and the process is given up.
TEST_F(Delivery, AnAnswerThatCannotBeGivenFailsTheDeliveryAndLosesTheProcess) {
  ASSERT_TRUE(resolve(ApprovalDecision::Approved));
  ASSERT_TRUE(answerPermissionRequest(*entry->client, approvalId, PermissionAnswer::Cancel));
  const auto r = deliverApprovalDecision(pool, state(), scheduler, approvalId, kDeliveredAt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::PermissionAlreadyAnswered);
  EXPECT_EQ(approval().runtimeDelivery->state, RuntimeDeliveryState::Failed);
  EXPECT_FALSE(approval().consumedAtMs);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(session().state, RuntimeSessionState::Lost);
  EXPECT_EQ(slotState(), SchedulerSlotState::Finished);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

// The agent was answered but the answer does not fit the approval's
// binding: the state cannot show the answer, so the agent is ended.
TEST_F(Delivery, AnAnswerThatCannotBeRecordedEndsTheAgent) {
  ASSERT_TRUE(resolve(ApprovalDecision::Approved));
  // The request is bound to the approval's id under another digest, which
  // the answer reports.
  auto& records = entry->client->permissionRequests;
  ASSERT_EQ(records.size(), 1u);
  records[0].bindingDigest = std::string(64, 'e');
  const auto r = deliverApprovalDecision(pool, state(), scheduler, approvalId, kDeliveredAt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ApprovalDeliveryBindingMismatch);
  EXPECT_EQ(answers(), selected("once"));
  EXPECT_EQ(approval().runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_EQ(session().state, RuntimeSessionState::Lost);
  EXPECT_EQ(slotState(), SchedulerSlotState::Finished);
  EXPECT_TRUE(testing::newestCommitLoads(store));
}

}  // namespace
}  // namespace orvex::divida
