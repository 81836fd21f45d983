// Carrying a run's cancellation to its agent, over a real store and real
// shell-script agents: which pool entry is cancelled, what the run and its
// runtime session become by the run's state, that the agent receives
// session/cancel, and that an entry which turns out not to serve the run is
// abandoned with its process ended.
#include "divida/runtime/run_cancellation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "divida/runs/task_commands.h"
#include "divida/runtime/testing/pooled_agent_fixture.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/testing/usage_test_fixture.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

namespace fs = std::filesystem;
using testing::canonicalId;

// Registered at static initialisation, so it is in place before any test starts the shell-script
// agents; googletest takes ownership of the environment object, and the pointer is kept only to
// force the call.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

constexpr std::int64_t kNow = 50'000;
// The fragment looked for in an agent's inbox; the check that the upper slot heard nothing reads
// that file once instead of calling sent().
constexpr std::string_view kSessionCancel = R"("method":"session/cancel")";

// Folds a Result<bool> into one string so a single EXPECT_EQ covers both outcomes: the error's
// name on failure, otherwise "handled" for true and "not handled" for false.
std::string outcome(const Result<bool>& r) {
  if (!r) return std::string(errorName(r.error()));
  return *r ? "handled" : "not handled";
}

class RunCancellation : public testing::UsageLedgerFixture {
 public:
  // Every test starts with the run seated in the scheduler; each pool slot gets its own inbox file
  // under the store's directory, where that slot's recording agent writes what it receives.
  RunCancellation() {
    testing::seatRun(state(), scheduler, runId);
    inbox[0] = fs::path(store.dir.path()) / "agent-0.in";
    inbox[1] = fs::path(store.dir.path()) / "agent-1.in";
  }

  // Every agent built here claims the same task, run, generation 1, runtime session and process,
  // so two entries can both appear to serve the run.
  testing::PooledRun pooledRun() const { return {taskId, runId, 1, sessionId, processId}; }

  // With publish false, no running session record is stored for the entry before the test acts;
  // the reference is taken before ownership moves into the pool.
  AgentPoolEntry& addAgent(std::size_t slot, bool publish = true) {
    auto entry = testing::makePooledAgent(store.io, pooledRun(), testing::recordingAgentScript(inbox[slot]));
    EXPECT_NE(entry, nullptr);
    if (publish) testing::publishRunningSession(*entry, state(), 500);
    AgentPoolEntry& added = *entry;
    testing::placeInPool(pool, slot, std::move(entry));
    return added;
  }

  // Both look the record up again on each call because stores and commits change the vectors; the
  // index is dereferenced unchecked, so the run and session must exist.
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }
  RuntimeSession& session() { return state().runtimeSessions[*findIndex<RuntimeSession>(state(), sessionId)]; }
  std::string sent(std::size_t slot) { return testing::awaitInbox(inbox[slot], kSessionCancel); }

  Scheduler scheduler;
  AgentPool pool;
  fs::path inbox[2];
};

TEST_F(RunCancellation, AWorkingRunIsCancelledAndItsAgentToldToStop) {
  AgentPoolEntry& entry = addAgent(0);
  // A Working run takes the full path: cascade, a Cancelling session published at kNow, then
  // session/cancel to the bound agent session.
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "handled");
  EXPECT_EQ(run().state, RunState::Cancelling);
  EXPECT_EQ(session().state, RuntimeSessionState::Cancelling);
  EXPECT_TRUE(session().cancellationRequested);
  EXPECT_EQ(session().updatedAtMs, kNow);
  const ClientSession& agentSession = entry.client->sessions[0];
  EXPECT_TRUE(agentSession.cancellationPending);
  EXPECT_EQ(agentSession.state, RuntimeSessionState::Cancelling);
  EXPECT_NE(sent(0).find(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"agent-session-1"}})"),
            std::string::npos);
  EXPECT_FALSE(entry.client->lost);
  // The run's slot stays taken while its agent finishes the turn.
  EXPECT_EQ(scheduler.find(runId)->state, SchedulerSlotState::Started);
}

// An agent may end a turn without finishing its run; with no turn to
// cancel, the run ends cancelled at once and the agent is neither told nor
// ended.
TEST_F(RunCancellation, BetweenTurnsTheRunEndsCancelledAndTheAgentIsKept) {
  AgentPoolEntry& entry = addAgent(0);
  // Storing an Idle session at 600 (Running to Idle is an allowed step) puts the entry between
  // turns, the branch that ends the run without telling the agent.
  ASSERT_TRUE(publishClientSessionState(runtimeSessionContextOf(entry, state()), RuntimeSessionState::Idle, false,
                                        false, 600));
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "handled");
  // cancelLatestRun runs first because the run was not yet cancelling, and advanceRunFromRuntime
  // then takes it to Cancelled within the same call.
  EXPECT_EQ(run().state, RunState::Cancelled);
  EXPECT_EQ(session().state, RuntimeSessionState::Idle);
  EXPECT_FALSE(session().cancellationRequested);
  EXPECT_FALSE(entry.client->lost);
  EXPECT_FALSE(entry.client->sessions[0].cancellationRequested) << "no session/cancel was sent";
  EXPECT_NE(scheduler.find(runId)->state, SchedulerSlotState::Started) << "the slot is given back";
}

TEST_F(RunCancellation, ARunAlreadyCancellingIsNotCascadedAgain) {
  addAgent(0);
  // Cancelling the task's latest run beforehand leaves the run Cancelling, so carryCancellation
  // skips its own cascade and only publishes the session.
  ASSERT_TRUE(cancelLatestRun(state(), taskId, kNow - 10));
  const std::size_t events = state().events.size();
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "handled");
  // Only the runtime session's change: no second cancellation event.
  ASSERT_EQ(state().events.size(), events + 1);
  EXPECT_EQ(state().events.back().kind, EventKind::RuntimeSessionChanged);
  EXPECT_EQ(session().state, RuntimeSessionState::Cancelling);
  EXPECT_NE(sent(0).find(kSessionCancel), std::string::npos);
}

TEST_F(RunCancellation, ACancelledRunKeepsItsSessionButTheAgentIsStillTold) {
  addAgent(0);
  // With the run already Cancelled, carryCancellation neither cascades nor publishes, so the
  // session record and the event count stay as they were; only session/cancel goes out.
  run().state = RunState::Cancelled;
  const RuntimeSession before = session();
  const std::size_t events = state().events.size();
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "handled");
  EXPECT_EQ(session(), before);
  EXPECT_EQ(state().events.size(), events);
  EXPECT_NE(sent(0).find(kSessionCancel), std::string::npos);
}

TEST_F(RunCancellation, OnlyALiveEntryServingTheRunIsCancelled) {
  // An idle reusable process only remembers the run it served last.
  AgentPoolEntry& idle = addAgent(0);
  // Reusable, idle and unbound: findServingEntry passes over it, so neither the run it remembers
  // nor an unrelated id (77) reaches carryCancellation.
  idle.reusable = true;
  idle.idle = true;
  idle.boundBackendSessionId.reset();
  const std::size_t events = state().events.size();
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "not handled");
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, canonicalId(77), kNow)), "not handled");
  EXPECT_EQ(state().events.size(), events);
  EXPECT_EQ(run().state, RunState::Working);
  EXPECT_FALSE(idle.client->sessions[0].cancellationRequested);
  EXPECT_FALSE(idle.client->lost);

  // An empty pool has no slots to scan, so the answer is "not handled" with no error.
  AgentPool empty;
  EXPECT_EQ(outcome(cancelRunExecution(empty, state(), scheduler, runId, kNow)), "not handled");
}

TEST_F(RunCancellation, OfTwoLiveEntriesOnlyTheLowerSlotIsCancelled) {
  AgentPoolEntry& lower = addAgent(0);
  // The upper entry claims the same run, but findServingEntry stops at the first match in slot
  // order, so only slot 0 is cancelled.
  AgentPoolEntry& upper = addAgent(1, false);
  EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, runId, kNow)), "handled");
  EXPECT_TRUE(lower.client->sessions[0].cancellationPending);
  EXPECT_FALSE(upper.client->sessions[0].cancellationRequested);
  EXPECT_NE(sent(0).find(kSessionCancel), std::string::npos);
  // Read once rather than through sent(), which looks for a fragment that must never arrive here.
  EXPECT_EQ(testing::readWholeFile(inbox[1]).find(kSessionCancel), std::string::npos);
}

// Each case makes carryCancellation fail after findServingEntry has picked the entry;
// cancelRunExecution then abandons it, leaving its client lost and its process terminated.
TEST_F(RunCancellation, AnEntryThatDoesNotServeTheRunIsAbandoned) {
  struct Case {
    const char* name;
    std::function<void(AgentPoolEntry&, RunCancellation&)> change;
    std::string cancelledRunId;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"run unknown", [](auto& e, auto&) { e.session.runId = canonicalId(88); }, canonicalId(88), "UnknownRun"},
      {"other generation", [](auto& e, auto&) { e.session.runGeneration = 2; }, runId, "StaleRunGeneration"},
      {"other task", [](auto& e, auto&) { e.taskId = canonicalId(89); }, runId, "RuntimeTaskMismatch"},
      // A run already cancelled reaches session/cancel directly.
      {"no agent session",
       [](auto& e, auto& t) {
         // Without a bound agent session and with the run Cancelled, every earlier check passes
         // and publication is skipped, so the missing session is what fails.
         e.boundBackendSessionId.reset();
         t.run().state = RunState::Cancelled;
       },
       runId, "RuntimeSessionMissing"},
  };
  // Each case gets a fresh pool, with the run and scheduler restored to their state before the
  // first case, so one case's abandonment cannot shape the next.
  const divida::Run savedRun = run();
  const Scheduler savedScheduler = scheduler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool = AgentPool{};
    run() = savedRun;
    scheduler = savedScheduler;
    AgentPoolEntry& entry = addAgent(0, false);
    c.change(entry, *this);
    // In "run unknown", the entry and the cancelled id both name 88, so the entry is found but the
    // run lookup fails.
    EXPECT_EQ(outcome(cancelRunExecution(pool, state(), scheduler, c.cancelledRunId, kNow)), c.expected);
    EXPECT_TRUE(entry.client->lost);
    EXPECT_TRUE(entry.client->terminated);
  }
}

}  // namespace
}  // namespace orvex::divida
