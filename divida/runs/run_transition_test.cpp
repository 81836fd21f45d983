// Run transitions: the table, the check order, the task kept in step, the
// one event per move, and the commit.
#include "divida/runs/run_transition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/records/fields.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/runtime_messages.h"
#include "divida/runs/testing/runtime_message_fixture.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using enum RunState;

// Fixed ids of the single run and task that seed builds.
constexpr std::string_view kRunId = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kTaskId = "11111111-1111-4111-8111-111111111111";

// Each test starts from one queued run of generation 1 with its task.
class RunTransition : public ::testing::Test {
 protected:
  RunTransition() { seed(Queued); }

  DurableState& state() { return *store.state; }

  // Resets the runs, tasks and both indexes, then stores one task and one run at time 100. The
  // task's state is derived from the run's state so that the seed is consistent. Events and the
  // journal are not cleared.
  void seed(RunState runState) {
    auto& s = state();
    s.tasks.clear();
    s.runs.clear();
    s.taskIndex.clear();
    s.runIndex.clear();
    Task task;
    task.id = std::string(kTaskId);
    task.workspaceId = "33333333-3333-4333-8333-333333333333";
    task.state = taskStateForRun(runState);
    task.latestRunId = std::string(kRunId);
    task.createdAtMs = 100;
    task.admittedAtMs = 100;
    s.tasks.push_back(task);
    ASSERT_TRUE(s.taskIndex.insert(std::span<const Task>(s.tasks), s.tasks[0].id, 0));
    divida::Run run;
    run.id = std::string(kRunId);
    run.taskId = task.id;
    run.workspaceId = task.workspaceId;
    run.attempt = 1;
    run.generation = 1;
    run.state = runState;
    run.environmentId = "44444444-4444-4444-8444-444444444444";
    run.environmentGeneration = 1;
    run.createdAtMs = 100;
    run.lastActivityAtMs = 100;
    // Adds the run through appendRun, so the run index is filled the same way production code
    // fills it.
    ASSERT_TRUE(appendRun(s, run));
  }

  // Always targets the seeded run at generation 1; the defaults give time 1000 and summary "x".
  Result<divida::Run> move(RunState target, std::int64_t at = 1000, std::string_view summary = "x") {
    return transitionRun(state(), kRunId, 1, target, at, summary);
  }

  testing::StoreFixture store;
};

// Every (from, to) pair against the table, written out once more here as
// the allowed targets of each state.
TEST_F(RunTransition, TheTableAllowsExactlyItsMoves) {
  // States missing from this list (the terminal ones) get an empty allowed list below.
  const std::vector<std::pair<RunState, std::vector<RunState>>> table = {
      {Queued, {Admitted, Starting, Cancelled, Rejected}},
      {Admitted, {Starting, Cancelled, Rejected}},
      {Starting, {Working, Cancelling, Reconciling, Failed, Lost}},
      {Working, {WaitingForUser, WaitingForApproval, WaitingOnDelegation, Cancelling, Reconciling, Succeeded, Failed,
                 Cancelled, Interrupted, TimedOut, Rejected, Lost}},
      {WaitingForUser, {Working, Cancelling, Reconciling, Succeeded, Failed, Cancelled, Interrupted, TimedOut,
                        Rejected, Lost}},
      {WaitingForApproval, {Working, Cancelling, Reconciling, Succeeded, Failed, Cancelled, Interrupted, TimedOut,
                            Rejected, Lost}},
      {WaitingOnDelegation, {Working, Cancelling, Reconciling, Succeeded, Failed, Cancelled, Interrupted, TimedOut,
                             Rejected, Lost}},
      {Cancelling, {Reconciling, Failed, Cancelled, Lost}},
      {Reconciling, {Working, Cancelling, Failed, Lost}},
      {Paused, {Working, Cancelling, Reconciling, Succeeded, Failed, Cancelled, Interrupted, TimedOut, Rejected,
                Lost}},
  };
  // Walks every enum value by index, so a state added to RunState is checked here without editing
  // the loop.
  for (std::size_t f = 0; f < records::enumCount<RunState>(); ++f) {
    const auto from = static_cast<RunState>(f);
    std::vector<RunState> allowed;
    for (const auto& [state, targets] : table) {
      if (state == from) allowed = targets;
    }
    for (std::size_t t = 0; t < records::enumCount<RunState>(); ++t) {
      const auto to = static_cast<RunState>(t);
      // Same-state is expected only for non-terminal sources, matching the early return in
      // isRunTransitionAllowed.
      const bool expected = !isTerminalRunState(from) &&
                            (from == to || std::find(allowed.begin(), allowed.end(), to) != allowed.end());
      EXPECT_EQ(isRunTransitionAllowed(from, to), expected)
          << records::enumName(from) << " -> " << records::enumName(to);
    }
  }
}

TEST_F(RunTransition, ChecksComeInOrderAndChangeNothing) {
  struct Case {
    std::string_view what;
    RunState seeded;
    std::uint64_t generation;
    RunState target;
    bool lostDurability;
    std::string_view runId;
    Error expected;
  };
  // Each case sets off an earlier check alongside later ones. "lost durability first" combines a
  // terminal run, a stale generation and an unknown id, yet still expects DurabilityUnavailable;
  // "stale generation before terminal" is a Succeeded run at generation 2.
  const std::vector<Case> cases = {
      {"lost durability first", Succeeded, 2, Working, true, "nope", Error::DurabilityUnavailable},
      {"unknown run", Working, 1, Working, false, "55555555-5555-4555-8555-555555555555", Error::UnknownRun},
      {"stale generation before terminal", Succeeded, 2, Succeeded, false, kRunId, Error::StaleRunGeneration},
      {"terminal even to itself", Succeeded, 1, Succeeded, false, kRunId, Error::TerminalRunImmutable},
      {"queued to working", Queued, 1, Working, false, kRunId, Error::InvalidTransition},
      {"waiting for user to waiting for approval", WaitingForUser, 1, WaitingForApproval, false, kRunId,
       Error::InvalidTransition},
      {"working to paused", Working, 1, Paused, false, kRunId, Error::InvalidTransition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.seeded);
    state().durabilityLost = c.lostDurability;
    // Snapshots taken before the call; after the failed call, runs, tasks and journal must match
    // them and no event may exist.
    const auto runsBefore = state().runs;
    const auto tasksBefore = state().tasks;
    const auto journalBefore = store.journal();
    auto r = transitionRun(state(), c.runId, c.generation, c.target, 1000, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), errorName(c.expected));
    EXPECT_EQ(state().runs, runsBefore);
    EXPECT_EQ(state().tasks, tasksBefore);
    EXPECT_TRUE(state().events.empty());
    EXPECT_EQ(store.journal(), journalBefore);
    // Cleared so that the next case is not refused for durability.
    state().durabilityLost = false;
  }
}

TEST_F(RunTransition, AMoveUpdatesRunAndTaskEmitsOneEventAndCommits) {
  // A non-terminal target, so the "ignored" summary must not reach the run.
  auto starting = move(Starting, 1000, "ignored");
  ASSERT_TRUE(starting) << errorName(starting.error());
  EXPECT_EQ(starting->startedAtMs, 1000);
  EXPECT_FALSE(starting->resultSummary);
  auto working = move(Working, 2000);
  ASSERT_TRUE(working);
  EXPECT_EQ(working->startedAtMs, 1000);  // set by the first move to starting only
  EXPECT_EQ(state().tasks[0].state, TaskState::Active);

  // Working to working: allowed, only the activity time moves.
  auto again = move(Working, 3000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lastActivityAtMs, 3000);

  // Three moves give three events, including the same-state move.
  ASSERT_EQ(state().events.size(), 3u);
  const Event& last = state().events.back();
  EXPECT_EQ(last.kind, EventKind::StateTransition);
  EXPECT_EQ(last.summary, "run working");
  EXPECT_EQ(last.runId, kRunId);
  EXPECT_EQ(last.taskId, kTaskId);
  EXPECT_EQ(last.state, Working);
  EXPECT_EQ(last.correlationId, kRunId);
  EXPECT_FALSE(last.causationId);
  // Only the task and run change: a Queued run leaves no wait to settle.
  ASSERT_EQ(last.changes.size(), 2u);
  EXPECT_EQ(last.changes[0].kind(), ChangeKind::TaskUpsert);
  EXPECT_EQ(last.changes[1].kind(), ChangeKind::RunUpsert);
  EXPECT_EQ(state().snapshotVersion, 3u);  // one commit per move
  // The journal gains one line per committed move.
  EXPECT_EQ(testing::lineCount(store.journal()), 3u);
}

TEST_F(RunTransition, TerminalMovesRecordTheSummaryOnRunAndTask) {
  struct Case {
    RunState target;
    TaskState task;
    std::string_view summary;
  };
  // Every terminal target from Working; Lost uses an empty summary to show that empty text is
  // still stored.
  for (const Case c : {Case{Failed, TaskState::Failed, "x"}, Case{Lost, TaskState::Failed, ""},
                       Case{Interrupted, TaskState::Failed, "i"}, Case{TimedOut, TaskState::Failed, "t"},
                       Case{Rejected, TaskState::Failed, "r"}, Case{Succeeded, TaskState::Succeeded, "ok"},
                       Case{Cancelled, TaskState::Cancelled, "c"}}) {
    SCOPED_TRACE(records::enumName(c.target));
    seed(Working);
    auto r = move(c.target, 5000, c.summary);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->resultSummary, c.summary);  // the empty text is present, not absent
    EXPECT_EQ(r->finishedAtMs, 5000);
    EXPECT_EQ(state().tasks[0].state, c.task);
    EXPECT_EQ(state().tasks[0].resultSummary, c.summary);
    // max(5000, createdAtMs 100, admittedAtMs 100) gives 5000.
    EXPECT_EQ(state().tasks[0].completedAtMs, 5000);
    EXPECT_EQ(state().events.back().summary, runEventSummary(c.target));
  }
  seed(Working);
  ASSERT_TRUE(move(Cancelling, 5000));
  // Cancelling is not terminal, and its row maps the task to Waiting.
  EXPECT_EQ(state().tasks[0].state, TaskState::Waiting);
}

TEST_F(RunTransition, AClockSteppedBackNeverStoresAnEarlierTime) {
  ASSERT_TRUE(move(Starting, 9000));
  // at = max(50, created 100, last activity 9000, started 9000) = 9000, so the run, its finish and
  // the event all keep 9000.
  auto r = move(Failed, 50, "late");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastActivityAtMs, 9000);
  EXPECT_EQ(r->finishedAtMs, 9000);
  EXPECT_EQ(state().events.back().createdAtMs, 9000);
}

TEST_F(RunTransition, AppendRunRefusesADuplicateAndLeavesTheList) {
  divida::Run copy = state().runs[0];
  // Same id as the stored run: the index reports a duplicate, which appendRun turns into
  // CorruptStore.
  auto r = appendRun(state(), copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::CorruptStore);
  EXPECT_EQ(state().runs.size(), 1u);
  // The original run remains indexed after the refused append.
  ASSERT_TRUE(findIndex<divida::Run>(state(), kRunId));
}

// A move to succeeded that also finalizes the run's runtime messages.
class Finalization : public testing::RuntimeMessageFixture {
 public:
  // Generation 1, summary "done", time 5000; target defaults to Succeeded so that refusals can
  // pass other targets.
  Result<divida::Run> succeed(const RuntimeMessageFinalization& f, RunState target = Succeeded,
                              std::int64_t at = 5000) {
    return transitionRun(state(), runId, 1, target, at, "done", f);
  }

  // Runs `call`, expects `expected`, and that nothing stored changed.
  template <typename Call>
  void expectRefused(Call call, std::string_view expected) {
    // Copies of every table a finalization can touch, plus the event count and journal, to compare
    // after a refused call.
    const auto runs = state().runs;
    const auto tasks = state().tasks;
    const auto sessions = state().runtimeSessions;
    const auto messages = state().runtimeMessages;
    const auto mutations = state().runtimeMessageMutations;
    const auto events = state().events.size();
    const auto journal = store.journal();
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(errorName(r.error()), expected);
    EXPECT_EQ(state().runs, runs);
    EXPECT_EQ(state().tasks, tasks);
    EXPECT_EQ(state().runtimeSessions, sessions);
    EXPECT_EQ(state().runtimeMessages, messages);
    EXPECT_EQ(state().runtimeMessageMutations, mutations);
    EXPECT_EQ(state().events.size(), events);
    EXPECT_EQ(store.journal(), journal);
  }
};

TEST_F(Finalization, OnlyAMoveToSucceededMayFinalize) {
  for (const RunState target : {Failed, Cancelled, Working}) {
    SCOPED_TRACE(records::enumName(target));
    // Both finalization kinds are refused for each non-Succeeded target, and nothing is stored.
    expectRefused([&] { return succeed(TerminalResponseFinalization{kZuzaSession, "done"}, target); },
                  "InvalidRuntimeMessageFinalization");
    expectRefused([&] { return succeed(LatestAgentMessageFinalization{sessionId}, target); },
                  "InvalidRuntimeMessageFinalization");
  }
}

TEST_F(Finalization, ATerminalResponseIsRecordedAsAFinalMessageInTheSameCommit) {
  putMessage(sessionId, runId, "streamed", 7);  // another session of the run: the new one must follow it
  // Commits the streamed message first so that it is part of the stored state before the run's
  // move.
  ASSERT_TRUE(commitState(state()));
  auto r = succeed(TerminalResponseFinalization{kZuzaSession, "all done"});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->state, Succeeded);

  ASSERT_EQ(state().runtimeMessages.size(), 2u);
  const RuntimeMessage& m = state().runtimeMessages.back();
  EXPECT_EQ(m.runtimeSessionId, kZuzaSession);
  EXPECT_EQ(m.runtimeMessageId, runId);
  EXPECT_EQ(m.runId, runId);
  EXPECT_EQ(m.text, "all done");
  EXPECT_TRUE(m.finalized);
  // One past the revision 7 of the earlier message of the run.
  EXPECT_EQ(m.revisionOrOffset, 8u);
  EXPECT_EQ(m.createdAtMs, 5000);
  EXPECT_EQ(m.updatedAtMs, 5000);
  const RuntimeMessageMutation& mu = state().runtimeMessageMutations.back();
  EXPECT_EQ(mu.mutation, RuntimeMessageMutationKind::Upsert);
  EXPECT_EQ(mu.payloadDigest, runtimeMessageMutationDigest(true, "all done"));
  EXPECT_EQ(mu.materializedDigest, runtimeMessageMaterializedDigest("all done"));
  EXPECT_EQ(mu.mutationCount, 1u);
  EXPECT_FALSE(state().runtimeMessages.front().finalized);  // the streamed message is left alone

  const Event& e = state().events.back();
  EXPECT_EQ(e.summary, "run succeeded");
  // Task, run and the new message; the running session adds no change.
  ASSERT_EQ(e.changes.size(), 3u);
  EXPECT_EQ(e.changes[0].kind(), ChangeKind::TaskUpsert);
  EXPECT_EQ(e.changes[1].kind(), ChangeKind::RunUpsert);
  EXPECT_EQ(e.changes[2], EventChange{m});
  EXPECT_EQ(state().runtimeSessions[0].state, RuntimeSessionState::Running);  // the session is not touched

  // Reloading from the store shows the final message was committed, not only held in memory.
  ASSERT_TRUE(reload());
  EXPECT_EQ(state().runtimeMessages.size(), 2u);
  EXPECT_TRUE(state().runtimeMessages.back().finalized);
}

TEST_F(Finalization, TerminalResponseRefusals) {
  // One byte over the text bound.
  const std::string tooBig(kMaxRuntimeMessageTextBytes + 1, 'x');
  const std::string strangerRun = testing::canonicalId(30);
  const std::string strangerSession = testing::canonicalId(31);
  const std::string unknownSession = testing::canonicalId(32);
  // A second run with its own running session, used for a session that belongs to another run.
  addRun(testing::canonicalId(29), strangerRun, Working);
  addSession(strangerSession, strangerRun, RuntimeSessionState::Running);
  const struct {
    std::string_view what;
    std::string_view session;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"empty session id", "", "t", "InvalidRuntimeMessage"},
      {"empty text", kZuzaSession, "", "InvalidRuntimeMessage"},
      {"text over the bound", kZuzaSession, tooBig, "InvalidRuntimeMessage"},
      {"text only spaces", kZuzaSession, "  ", "InvalidRuntimeMessage"},
      {"session of another run", strangerSession, "t", "RuntimeMessageNotAuthorized"},
      {"unknown session other than the terminal one", unknownSession, "t", "RuntimeMessageNotAuthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused([&] { return succeed(TerminalResponseFinalization{c.session, c.text}); }, c.expected);
  }
  // A response already recorded for the run in that session.
  putMessage(std::string(kZuzaSession), runId, runId, 3);
  expectRefused([&] { return succeed(TerminalResponseFinalization{kZuzaSession, "again"}); },
                "RuntimeMessageReplayConflict");
}

TEST_F(Finalization, ATerminalResponseIntoAFullTableCompactsFirst) {
  const std::string doneRun = testing::canonicalId(40);
  const std::string doneSession = testing::canonicalId(41);
  // A lost run with a lost session and one message: the only message that compaction may remove.
  addRun(testing::canonicalId(39), doneRun, Lost);
  addSession(doneSession, doneRun, RuntimeSessionState::Lost);
  putMessage(doneSession, doneRun, "old", 1);
  // Fills the table to its bound with messages of the fixture's run, opening a new session every
  // 500 messages.
  for (std::size_t i = 0; state().runtimeMessages.size() < kMaxRuntimeMessages; ++i) {
    const std::string session = testing::canonicalId(100 + i / 500);
    if (i % 500 == 0) addSession(session, runId, RuntimeSessionState::Running);
    putMessage(session, runId, "m" + std::to_string(i), i + 1);
  }
  // With the done run marked Working again, its message is no longer compactable, so the full
  // table refuses with StoreFull and nothing changes.
  state().runs[1].state = Working;  // nothing compactable
  expectRefused([&] { return succeed(TerminalResponseFinalization{kZuzaSession, "done"}); }, "StoreFull");

  // Marking it Lost again makes "old" removable; the table ends full again, now holding the new
  // final message.
  state().runs[1].state = Lost;
  auto r = succeed(TerminalResponseFinalization{kZuzaSession, "done"});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(state().runtimeMessages.size(), kMaxRuntimeMessages);
  EXPECT_FALSE(findIndex<RuntimeMessage>(state(), doneSession, "old"));
  // The compaction commits as its own event before the run's event.
  ASSERT_EQ(state().events.size(), 2u);
  EXPECT_EQ(state().events[0].summary, "terminal runtime message compacted");
  EXPECT_EQ(state().events[1].summary, "run succeeded");
}

TEST_F(Finalization, TheLatestAgentMessageOfTheSessionBecomesFinal) {
  putMessage(sessionId, runId, "early", 4, "first");
  putMessage(sessionId, runId, "late", 9, "second");
  const RuntimeMessageMutation lateMutation = state().runtimeMessageMutations[1];
  // Revisions 4, 9, 2: "late" has the highest revision although "after" comes later in the table.
  putMessage(sessionId, runId, "after", 2, "third");  // a lower revision, later in the table
  ASSERT_TRUE(commitState(state()));

  auto r = succeed(LatestAgentMessageFinalization{sessionId});
  ASSERT_TRUE(r) << errorName(r.error());
  std::vector<std::string> order;
  for (const auto& m : state().runtimeMessages) order.push_back(m.runtimeMessageId);
  // The finalized message is moved to the end of the table.
  EXPECT_EQ(order, (std::vector<std::string>{"early", "after", "late"}));
  const RuntimeMessage& m = state().runtimeMessages.back();
  EXPECT_TRUE(m.finalized);
  EXPECT_EQ(m.updatedAtMs, 5000);
  EXPECT_EQ(m.text, "second");
  // Its mutation record moves with it unchanged, and "after" takes its old slot.
  EXPECT_EQ(state().runtimeMessageMutations.back(), lateMutation);  // moved, not changed
  EXPECT_EQ(state().runtimeMessageMutations[1].runtimeMessageId, "after");
  EXPECT_FALSE(state().runtimeMessages[0].finalized);

  const RuntimeSession& session = state().runtimeSessions[0];
  // The session is made idle at the run's time, 5000.
  EXPECT_EQ(session.state, RuntimeSessionState::Idle);
  EXPECT_EQ(session.updatedAtMs, 5000);
  const Event& e = state().events.back();
  // Task, run, session, then message.
  ASSERT_EQ(e.changes.size(), 4u);
  EXPECT_EQ(e.changes[2], EventChange{session});
  EXPECT_EQ(e.changes[3], EventChange{m});

  ASSERT_TRUE(reload());
  EXPECT_TRUE(state().runtimeMessages.back().finalized);
}

TEST_F(Finalization, LatestAgentMessageWithoutMessagesChangesOnlyTheSession) {
  auto r = succeed(LatestAgentMessageFinalization{sessionId});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(state().runtimeSessions[0].state, RuntimeSessionState::Idle);
  // Task, run and session; with no messages, there is no message change.
  EXPECT_EQ(state().events.back().changes.size(), 3u);
  EXPECT_TRUE(state().runtimeMessages.empty());
}

TEST_F(Finalization, LatestAgentMessageRefusals) {
  const struct {
    std::string_view what;
    std::function<void(Finalization&)> setUp;
    std::string_view expected;
  } cases[] = {
      {"unknown session", [](auto& f) { f.state().runtimeSessions[0].id = testing::canonicalId(55); },
       "RuntimeIntentMissing"},
      {"session idle", [](auto& f) { f.state().runtimeSessions[0].state = RuntimeSessionState::Idle; },
       "RuntimeMessageNotAuthorized"},
      {"cancellation requested", [](auto& f) { f.state().runtimeSessions[0].cancellationRequested = true; },
       "RuntimeMessageNotAuthorized"},
      {"cancellation confirmed", [](auto& f) { f.state().runtimeSessions[0].cancellationConfirmed = true; },
       "RuntimeMessageNotAuthorized"},
      {"session of another generation", [](auto& f) { f.state().runtimeSessions[0].runGeneration = 2; },
       "RuntimeMessageNotAuthorized"},
      {"session changed after the request time", [](auto& f) { f.state().runtimeSessions[0].updatedAtMs = 6000; },
       "RuntimeMessageNotAuthorized"},
      {"a message already final",
       [](auto& f) {
         f.putMessage(f.sessionId, f.runId, "m", 1);
         f.state().runtimeMessages[0].finalized = true;
       },
       "CorruptStore"},
      {"message changed after the request time",
       [](auto& f) {
         f.putMessage(f.sessionId, f.runId, "m", 1);
         f.state().runtimeMessages[0].updatedAtMs = 6000;
       },
       "InvalidRuntimeMessageFinalization"},
  };
  // Restored before every case, along with cleared messages, so each setUp changes one thing only.
  const auto sessions = state().runtimeSessions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state().runtimeSessions = sessions;
    state().runtimeMessages.clear();
    state().runtimeMessageMutations.clear();
    c.setUp(*this);
    expectRefused([&] { return succeed(LatestAgentMessageFinalization{sessionId}); }, c.expected);
  }
}

}  // namespace
}  // namespace orvex::divida
