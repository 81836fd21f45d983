// task.cancel, task.retry, run.reattach and run.complete through the
// dispatcher over a real store: the run and task states each leaves, the
// scheduler slots, what a repeat answers (and that it commits nothing), and
// the refusals of each method with the state left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/uuid.h"
#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"
#include "divida/base/ids.h"
#include "divida/state/testing/store_fixture.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_commands.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/delegation/testing/waiting_parent.h"
#include "divida/state/loader.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using testing::kTerminal;
// Each command goes in as JSON through call() on the DispatchTest fixture, and its outcome is read
// three ways: the response code and result fields, the store through state() (runs, tasks, events,
// snapshotVersion), and the slots in context.scheduler. Work comes either from submit(), which
// goes through task.submit and leaves a run queued or, with kTerminal, working, or from a
// StateDocument built with the orchestration fixtures and installed by load(). Every repeat or
// refusal reads snapshotVersion before and after, because an unchanged version means nothing was
// committed. kOtherTerminal has the same length and lower-case form as a valid terminal id but
// differs from kTerminal, so it passes the format check and reaches the identity check.
constexpr std::string_view kOtherTerminal = "ffffffffffffffffffffffffffffffff";
using testing::kProtocol;

using testing::canonicalId;

using testing::idOf;
using testing::taskJson;

// The wall clock while a test works on a loaded orchestration state, whose
// records are dated kT0 and a few seconds on.
constexpr std::int64_t kLoadedNowMs = testing::detail::kT0 + 10'000;

// A pending question of `runId` in `d`, asked through the run's runtime
// session: the state's answered question, asked again.
HumanInputRequest pendingQuestionOf(const StateDocument& d, const std::string& runId) {
  // The question is copied from the state's first human input request, so `d` must already hold at
  // least one; at() throws on an empty list.
  HumanInputRequest h = d.humanInputRequests.at(0);
  // The find_if result is dereferenced without an end check, so `d` must hold a runtime session
  // whose runId is `runId`.
  const RuntimeSession& session = *std::find_if(d.runtimeSessions.begin(), d.runtimeSessions.end(),
                                                [&](const RuntimeSession& s) { return s.runId == runId; });
  // A fresh id keeps the new question distinct from the answered request it was copied from.
  h.id = testing::orchestrationId("4e9e5700", 2);
  h.runId = runId;
  // Generation, session and process instance come from the run's own session, so the question
  // belongs to the run as it now stands.
  h.runGeneration = session.runGeneration;
  h.runtimeSessionId = session.id;
  h.processInstanceId = session.processInstanceId;
  h.state = HumanInputState::Pending;
  // Every field that answering filled in is cleared, so only the pending state remains.
  h.selectedOption.reset();
  h.actor.reset();
  h.resolvedAtMs.reset();
  h.continuationRunId.reset();
  return h;
}

// A second child of the first delegation of `d`, a copy of its first
// child's task, run and binding, working.
void addWorkingChild(StateDocument& d) {
  // A reference, so the ids pushed below land in the document's delegation and not in a copy.
  Delegation& g = d.delegations.at(0);
  // The first child's task, run and binding must exist; each find_if result is dereferenced
  // unchecked.
  Task task = *std::find_if(d.tasks.begin(), d.tasks.end(), [&](const Task& t) { return t.id == g.childTaskIds[0]; });
  divida::Run run =
      *std::find_if(d.runs.begin(), d.runs.end(), [&](const divida::Run& r) { return r.id == g.childRunIds[0]; });
  CredentialBinding binding = *std::find_if(d.credentialBindings.begin(), d.credentialBindings.end(),
                                            [&](const CredentialBinding& b) { return b.id == run.credentialBindingId; });
  // Index 20 gives task, run and binding ids that do not clash with the fixture's own records.
  task.id = testing::orchestrationId("7a500000", 20);
  task.latestRunId = testing::orchestrationId("0c0c0000", 20);
  run.id = task.latestRunId;
  run.taskId = task.id;
  run.credentialBindingId = testing::orchestrationId("b1d00000", 20);
  binding.id = *run.credentialBindingId;
  // The binding takes the next ledger sequence and advances the counter, so sequences stay unique
  // and rising.
  binding.ledgerSequence = d.nextCredentialBindingSequence++;
  binding.dimensions.taskId = task.id;
  binding.dimensions.runId = run.id;
  d.credentialBindings.push_back(binding);
  // The copied binding gets its own idempotency entry under a new key, carrying the digest
  // computed from the binding as changed above.
  d.credentialBindingIdempotency.push_back({"bind-second-child", binding.id, *credentialBindingReportDigest(binding)});
  // The child goes into both child lists of the delegation, task and run together.
  g.childTaskIds.push_back(task.id);
  g.childRunIds.push_back(run.id);
  d.tasks.push_back(task);
  d.runs.push_back(run);
}

// Wraps each command's parameters, always prefixed with kProtocol, and passes them to call(); it
// also gives direct references into the live state for reading or changing runs and tasks.
class TaskCommands : public testing::DispatchTest {
 protected:
  // Replaces the state with `d` (which every load check passes) and sets
  // the clock after its records.
  void load(const StateDocument& d) {
    // decodeState replaces state() with `d` read back from its document text, so a hand-built
    // state must pass the same load checks as a stored one.
    const auto loaded = decodeState(state(), testing::documentText(d));
    ASSERT_TRUE(loaded) << errorName(loaded.error());
    // The clock moves past the loaded records, so timestamps written by the command can be
    // compared with kLoadedNowMs.
    f.io.fixedWallClockMs = kLoadedNowMs;
  }

  static std::string codeOf(const json::Value& response) { return errorCodeOf(response); }
  static std::string code(Error e) { return codeFor(e); }
  // The key must be present in `v`; find() is dereferenced unchecked.
  static std::string text(const json::Value& v, std::string_view key) { return std::string(v.find(key)->asString()); }

  // Task n under key "k<n>"; terminal-bound (its run working) when asked.
  std::string submit(std::size_t n, bool terminal) {
    // The closing brace is added only after the optional terminal, so both shapes stay valid JSON.
    std::string params = "{" + std::string(kProtocol) + R"(,"idempotency_key":"k)" + std::to_string(n) +
                         R"(","task":)" + taskJson(n);
    // With a terminal session, task.submit starts the run at once and it is Working; without one
    // it stays Queued.
    if (terminal) params += R"(,"zuza_session_id":")" + std::string(kTerminal) + "\"";
    const auto response = call("task.submit", params + "}");
    EXPECT_EQ(codeOf(response), "ok") << last;
    // The id of the run created by the submission, taken from result.run.id.
    return text(*response.find("result")->find("run"), "id");
  }

  // Task n is idOf(n), the same id that taskJson(n) puts on the submitted task.
  json::Value cancel(std::size_t n) { return cancelTask(idOf(n)); }
  json::Value cancelTask(const std::string& taskId) {
    // A reason is always sent, because task.cancel refuses a call without one.
    return call("task.cancel", "{" + std::string(kProtocol) + R"(,"task_id":")" + taskId + R"(","reason":"r"})");
  }
  json::Value retry(std::size_t n, std::string_view key) { return retryTask(idOf(n), key); }
  json::Value retryTask(const std::string& taskId, std::string_view key) {
    return call("task.retry", "{" + std::string(kProtocol) + R"(,"task_id":")" + taskId +
                                  R"(","idempotency_key":")" + std::string(key) + "\"}");
  }
  json::Value reattach(const std::string& runId, std::string_view terminal) {
    return call("run.reattach", "{" + std::string(kProtocol) + R"(,"run_id":")" + runId +
                                    R"(","zuza_session_id":")" + std::string(terminal) + "\"}");
  }
  // `rest` holds outcome, summary and terminal_response as wanted.
  json::Value complete(const std::string& runId, const std::string& rest, std::string_view terminal = kTerminal) {
    // `rest` goes after the terminal id; the default terminal is the one submit() binds.
    return call("run.complete", "{" + std::string(kProtocol) + R"(,"run_id":")" + runId + R"(","zuza_session_id":")" +
                                    std::string(terminal) + "\"," + rest + "}");
  }

  // findIndex is dereferenced unchecked, so the run must exist; the reference lets tests set a
  // state without a commit.
  divida::Run& runOf(const std::string& id) { return state().runs[*findIndex<divida::Run>(state(), id)]; }
  Task& taskOf(std::size_t n) { return state().tasks[*findIndex<Task>(state(), idOf(n))]; }
};

// --- task.cancel ---

TEST_F(TaskCommands, CancelEndsAQueuedRunAndFinishesItsQueuedSlot) {
  // Without a terminal the run stays Queued, so the cancel ends it at once.
  const std::string runId = submit(1, false);
  const auto response = cancel(1);
  ASSERT_EQ(codeOf(response), "ok") << last;
  const auto& task = *response.find("result")->find("task");
  EXPECT_EQ(text(task, "state"), "cancelled");
  EXPECT_EQ(text(task, "result_summary"), "cancelled by canonical parent request");
  EXPECT_EQ(runOf(runId).state, RunState::Cancelled);
  // The finish time is the dispatch clock, kDispatchNowMs.
  EXPECT_EQ(runOf(runId).finishedAtMs, testing::kDispatchNowMs);
  // The slot created at submission is kept and marked Finished, not removed.
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::Cancellation);
  EXPECT_EQ(event.summary, "cancellation intent persisted");
  EXPECT_EQ(event.state, RunState::Cancelled);
  EXPECT_EQ(event.changes.size(), 2u);

  // Cancelling an ended run is refused as AlreadyTerminal, and the unchanged version shows nothing
  // was committed.
  const auto version = state().snapshotVersion;
  EXPECT_EQ(codeOf(cancel(1)), code(Error::AlreadyTerminal));
  EXPECT_EQ(state().snapshotVersion, version);
}

TEST_F(TaskCommands, CancelMovesAWorkingRunToCancellingAndKeepsItsSlot) {
  // Bound to kTerminal, the run is Working when the cancel arrives.
  const std::string runId = submit(1, true);
  ASSERT_EQ(runOf(runId).state, RunState::Working);
  const auto response = cancel(1);
  ASSERT_EQ(codeOf(response), "ok") << last;
  EXPECT_EQ(runOf(runId).state, RunState::Cancelling);
  EXPECT_FALSE(runOf(runId).finishedAtMs);
  // The slot stays Started and finishedAtMs stays empty, because the run has only moved to
  // Cancelling and has not ended.
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Started);
  EXPECT_EQ(state().events.back().state, RunState::Cancelling);
  // Cancelling again is allowed while the run has not ended.
  EXPECT_EQ(codeOf(cancel(1)), "ok") << last;
}

TEST_F(TaskCommands, CancelRefusals) {
  submit(1, false);
  const auto version = state().snapshotVersion;
  // Task 9 was never submitted.
  EXPECT_EQ(codeOf(cancel(9)), code(Error::UnknownTask));
  // The reason is required, though it is recorded nowhere.
  EXPECT_EQ(codeOf(call("task.cancel", "{" + std::string(kProtocol) + R"(,"task_id":")" + idOf(1) + "\"}")),
            "invalid_parameters");
  // Major version 2 is refused as incompatible_protocol before the task is looked up.
  EXPECT_EQ(codeOf(call("task.cancel", R"({"protocol_major":2,"protocol_minor":0,"task_id":")" + idOf(1) +
                                           R"(","reason":"r"})")),
            "incompatible_protocol");
  // None of the three refusals committed, and the task is still Admitted.
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(taskOf(1).state, TaskState::Admitted);
}

TEST_F(TaskCommands, CancelSettlesWhatWaitsOnTheRun) {
  // A parent that made three delegations (to be cancelled with it, to be
  // detached, already completed) and now waits for the user's answer.
  StateDocument d = testing::awaitingParentState(
      {3, JoinPolicy::All, 0, {CancellationPolicy::Cancel, CancellationPolicy::Detach, CancellationPolicy::Cancel}});
  // The parent run is moved from its fixture state to WaitingForUser, so it has a pending question
  // to settle.
  const std::string runId = testing::waitingParentRunId();
  for (divida::Run& r : d.runs) {
    if (r.id == runId) r.state = RunState::WaitingForUser;
  }
  // Every delegation is running except the third, which is completed at kT0 + 5000, before the
  // loaded clock.
  for (Delegation& g : d.delegations) g.state = DelegationState::Running;
  d.delegations[2].state = DelegationState::Completed;
  d.delegations[2].completedAtMs = testing::detail::kT0 + 5000;
  // The pending question goes in at index 0; the answered request it was copied from moves to
  // index 1.
  HumanInputRequest question = pendingQuestionOf(d, runId);
  d.humanInputRequests.insert(d.humanInputRequests.begin(), question);
  load(d);

  // The cancel targets the parent's task, and its run moves to Cancelling.
  ASSERT_EQ(codeOf(cancelTask(testing::waitingParentTaskId())), "ok") << last;
  EXPECT_EQ(runOf(runId).state, RunState::Cancelling);
  // The pending question is cancelled and resolved at the loaded clock.
  EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Cancelled);
  EXPECT_EQ(state().humanInputRequests[0].resolvedAtMs, kLoadedNowMs);
  // Only the first delegation is cancelled: the second has Detach and keeps running, and the third
  // has Cancel but is already Completed, so it is left alone.
  EXPECT_EQ(state().delegations[0].state, DelegationState::Cancelled);
  EXPECT_EQ(state().delegations[0].completedAtMs, kLoadedNowMs);
  EXPECT_EQ(state().delegations[1].state, DelegationState::Running);
  EXPECT_EQ(state().delegations[2].state, DelegationState::Completed);
  const Event& event = state().events.back();
  // Two changes beyond the plain cancel: one human input upsert and one delegation upsert, since
  // only one delegation changed.
  ASSERT_EQ(event.changes.size(), 4u);
  EXPECT_EQ(event.changes[2].kind(), ChangeKind::HumanInputUpsert);
  EXPECT_EQ(event.changes[3].kind(), ChangeKind::DelegationUpsert);
}

TEST_F(TaskCommands, CancelMarksTheRunsExecutionBoundSessionCancelling) {
  const std::string runId = submit(1, true);
  // The session is bound to an execution: source, epoch, binding digest and workspace access are
  // all set.
  RuntimeSession session;
  session.id = idOf(10);
  session.runId = runId;
  session.runGeneration = 1;
  session.processInstanceId = idOf(11);
  session.backendId = "test-agent";
  session.poolKeyDigest = std::string(64, 'a');
  session.state = RuntimeSessionState::Running;
  session.createdAtMs = 10;
  session.updatedAtMs = testing::kDispatchNowMs + 5;  // a later time is kept
  session.executionSourceId = idOf(12);
  session.executionEpoch = idOf(13);
  session.executionBindingDigest = std::string(64, 'b');
  session.executionWorkspaceAccess = WorkspaceAccess{};
  // `local` is the same session without any execution fields, under its own id.
  RuntimeSession local = session;
  local.id = idOf(14);
  local.executionSourceId.reset();
  local.executionEpoch.reset();
  local.executionBindingDigest.reset();
  local.executionWorkspaceAccess.reset();
  // `local` comes first, so the test can check that the cancel passes it by and marks only the
  // bound session.
  state().runtimeSessions = {local, session};

  ASSERT_EQ(codeOf(cancel(1)), "ok") << last;
  // The session without execution fields is left exactly as it was.
  EXPECT_EQ(state().runtimeSessions[0], local);
  const RuntimeSession& marked = state().runtimeSessions[1];
  EXPECT_EQ(marked.state, RuntimeSessionState::Cancelling);
  EXPECT_TRUE(marked.cancellationRequested);
  // updatedAtMs already lies after the dispatch clock, so the cancel does not move it back.
  EXPECT_EQ(marked.updatedAtMs, testing::kDispatchNowMs + 5);
}

// --- task.retry ---

TEST_F(TaskCommands, RetryQueuesTheNextGenerationOfAnEndedRun) {
  // Bound to a terminal, the first run is Working.
  const std::string first = submit(1, true);
  // Retrying while the run is still working is refused as RunNotTerminal.
  EXPECT_EQ(codeOf(retry(1, "r1")), code(Error::RunNotTerminal));
  // Completing with outcome failed ends the first run, so a retry becomes possible.
  ASSERT_EQ(codeOf(complete(first, R"("outcome":"failed","summary":"broke")")), "ok") << last;
  // A copy of the task as the ended run left it, for comparison after the retry.
  const Task ended = taskOf(1);

  const auto response = retry(1, "r1");
  ASSERT_EQ(codeOf(response), "ok") << last;
  const auto& result = *response.find("result");
  // Unlike a submission, the retry's result carries no event.
  EXPECT_EQ(result.find("event"), nullptr);
  const std::string runId = text(*result.find("run"), "id");
  // The new run id is a name-based UUID of the retry key in kNsRetry, so the same key always names
  // the same run.
  EXPECT_EQ(runId, nameBasedUuid("r1", kNsRetry));
  const divida::Run& run = runOf(runId);
  // Attempt and generation both go from the first run's 1 to 2.
  EXPECT_EQ(run.attempt, 2u);
  EXPECT_EQ(run.generation, 2u);
  EXPECT_EQ(run.state, RunState::Queued);
  // The new run is not bound to a terminal or a credential and has no finish time.
  EXPECT_FALSE(run.zuzaSessionId);
  EXPECT_FALSE(run.credentialBindingId);
  EXPECT_FALSE(run.finishedAtMs);
  // The new run keeps the task's workspace, idOf(1000 + 1).
  EXPECT_EQ(run.workspaceId, idOf(1001));
  // The task points at the new run and keeps what the ended run left on it.
  EXPECT_EQ(taskOf(1).latestRunId, runId);
  EXPECT_EQ(taskOf(1).state, TaskState::Admitted);
  // completedAtMs and the summary "broke" stay on the task from the failed run.
  EXPECT_EQ(taskOf(1).completedAtMs, ended.completedAtMs);
  EXPECT_EQ(taskOf(1).resultSummary, std::optional<std::string>("broke"));
  EXPECT_EQ(runOf(first).state, RunState::Failed);

  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::Retry);
  EXPECT_EQ(event.summary, "new run generation queued");
  EXPECT_EQ(event.state, RunState::Queued);
  EXPECT_EQ(event.runId, runId);
  // The event points back to the ended run as its cause, and its correlation id is the key's
  // name-based UUID in kNsCommand.
  EXPECT_EQ(event.causationId, first);
  EXPECT_EQ(event.correlationId, nameBasedUuid("r1", kNsCommand));
  // The new run has its own queued slot.
  ASSERT_NE(context.scheduler.find(runId), nullptr);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Queued);
}

TEST_F(TaskCommands, ARepeatedRetryKeyAnswersTheFirstResult) {
  submit(1, false);
  submit(2, false);
  // Cancelling task 1 ends its queued run, so it can be retried.
  ASSERT_EQ(codeOf(cancel(1)), "ok");
  ASSERT_EQ(codeOf(retry(1, "r1")), "ok");
  // `last` holds the raw text of the most recent response, so the replay can be compared byte for
  // byte.
  const std::string first = last;
  const auto version = state().snapshotVersion;
  const auto events = state().events.size();
  // Another task under the same key, or the key of a submission: the recorded answers.
  EXPECT_EQ(codeOf(retry(2, "r1")), "ok");
  EXPECT_EQ(last, first);
  // k1 is task 1's submission key, so the answer is that admission: task 1's id and no event.
  const auto submitted = retry(2, "k1");
  ASSERT_EQ(codeOf(submitted), "ok");
  EXPECT_EQ(text(*submitted.find("result")->find("task"), "id"), idOf(1));
  EXPECT_EQ(submitted.find("result")->find("event"), nullptr);
  // Neither replay committed or added an event.
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(state().events.size(), events);
}

TEST_F(TaskCommands, ARetryReplayGivesAQueuedRunWithoutASlotItsSlot) {
  submit(1, false);
  ASSERT_EQ(codeOf(cancel(1)), "ok");
  ASSERT_EQ(codeOf(retry(1, "r1")), "ok");
  const std::string runId = nameBasedUuid("r1", kNsRetry);
  // An empty scheduler no longer has the retried run's slot.
  context.scheduler = Scheduler{};  // as after a restart that had not restored it
  // The replay of r1 puts back a queued slot for the run it names.
  ASSERT_EQ(codeOf(retry(1, "r1")), "ok") << last;
  ASSERT_NE(context.scheduler.find(runId), nullptr);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Queued);
}

TEST_F(TaskCommands, RetryRefusalsChangeNothing) {
  // A delegated task: the first of two children of its parent's only
  // delegation, its run queued, then cancelled; the other child still
  // works, so the delegation still runs.
  StateDocument d = testing::waitingParentState({});
  addWorkingChild(d);
  const std::string taskId = testing::memberChildTaskId(0);
  // Only the first child's run is set back to Queued with no start time, so cancelling ends it at
  // once.
  for (divida::Run& r : d.runs) {
    if (r.id != testing::memberChildRunId(0)) continue;
    r.state = RunState::Queued;
    r.startedAtMs.reset();
  }
  load(d);
  // Cancelling the queued child leaves its task Cancelled while the other child still works.
  ASSERT_EQ(codeOf(cancelTask(taskId)), "ok") << last;
  const std::vector<Delegation> delegations = state().delegations;
  ASSERT_EQ(delegations.size(), 1u);
  ASSERT_EQ(delegations[0].state, DelegationState::Running);
  // `owner` is changed by the delegation cases; `delegations` is the copy restored after each one.
  Delegation owner = delegations[0];
  struct Case {
    std::string_view what;
    std::function<void()> arrange;
    std::string key;
    std::string expected;
  };
  // Each case arranges the state, calls task.retry under its key and expects one refusal code;
  // everything the case changed is restored before the next.
  const std::vector<Case> cases = {
      {"a full queue", [&] { context.scheduler.limits.maxQueuedTasks = 0; }, "r1", code(Error::QueueFull)},
      {"a key holding a credential marker", [] {}, "token=1", code(Error::InvalidIdempotencyKey)},
      {"an empty key", [] {}, "", code(Error::InvalidIdempotencyKey)},
      {"its delegation completed",
       [&] {
         // With its delegation completed, the delegated task must be retried through a new
         // delegation.
         owner.state = DelegationState::Completed;
         state().delegations = {owner};
       },
       "r1", code(Error::DelegatedTaskRetryRequiresNewDelegation)},
      {"two delegations claim it",
       [&] {
         owner.state = DelegationState::Running;
         // Two delegations claiming the same child are refused as CorruptStore.
         state().delegations = {owner, owner};
       },
       "r1", code(Error::CorruptStore)},
      {"the run table is full", [&] { state().runs.resize(4096, state().runs[0]); }, "r1", code(Error::StoreFull)},
  };
  // Version and idempotency count are read once; no case may change either.
  const auto version = state().snapshotVersion;
  const std::size_t admissions = state().idempotency.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The run list before arranging, kept only for its size.
    const auto runs = state().runs;
    c.arrange();
    // Counted after arranging: the table-full case copies runs[0] up to 4096 runs, so runCount is
    // 4096 and the refusal must not add a 4097th.
    const std::size_t runCount = state().runs.size();
    EXPECT_EQ(codeOf(retryTask(taskId, c.key)), c.expected) << last;
    EXPECT_EQ(state().runs.size(), runCount);
    EXPECT_EQ(state().snapshotVersion, version);
    EXPECT_EQ(state().idempotency.size(), admissions);
    // After each refusal the task is still Cancelled.
    EXPECT_EQ(state().tasks[*findIndex<Task>(state(), taskId)].state, TaskState::Cancelled);
    // Limits, delegations and run count are restored, so each case starts from the state left by
    // the cancel.
    context.scheduler.limits = SchedulerLimits{};
    state().delegations = delegations;
    state().runs.resize(runs.size());
  }
  // Task 9 does not exist.
  EXPECT_EQ(codeOf(retry(9, "r9")), code(Error::UnknownTask));
  // While the owning delegation still runs, the retry is allowed.
  ASSERT_EQ(state().delegations[0].state, DelegationState::Running);
  // Key r1 was refused in several cases yet goes through now, so no refusal recorded the key.
  EXPECT_EQ(codeOf(retryTask(taskId, "r1")), "ok") << last;
}

// --- run.reattach ---

TEST_F(TaskCommands, ReattachBringsAReconcilingRunBackToWorking) {
  // Bound to kTerminal, the run is Working.
  const std::string runId = submit(1, true);
  const auto version = state().snapshotVersion;
  // A working run with its own terminal: answered unchanged, nothing committed.
  ASSERT_EQ(codeOf(reattach(runId, kTerminal)), "ok") << last;
  EXPECT_EQ(state().snapshotVersion, version);
  // Another terminal id is refused as a mismatch, even for a working run.
  EXPECT_EQ(codeOf(reattach(runId, kOtherTerminal)), code(Error::RunIdentityMismatch));

  // The state is set directly, with no commit, so the reattach below is the only change to the
  // version.
  runOf(runId).state = RunState::Reconciling;
  const auto response = reattach(runId, kTerminal);
  ASSERT_EQ(codeOf(response), "ok") << last;
  EXPECT_EQ(text(*response.find("result")->find("run"), "state"), "working");
  EXPECT_EQ(runOf(runId).state, RunState::Working);
  // Exactly one commit.
  EXPECT_EQ(state().snapshotVersion, version + 1);
}

TEST_F(TaskCommands, ReattachRefusals) {
  const std::string bound = submit(1, true);
  // The second run has no terminal and stays Queued.
  const std::string unbound = submit(2, false);
  struct Case {
    std::string_view what;
    std::string runId;
    std::string terminal;
    RunState state;
    std::string expected;
  };
  // An upper-case copy of kTerminal: the format check refuses it before any lookup.
  std::string upper(kTerminal);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case also sets the bound run's state, even when the call names another run, so the
  // previous case's state never carries over.
  const std::vector<Case> cases = {
      {"upper-case terminal", bound, upper, RunState::Reconciling, "invalid_parameters"},
      {"31 characters", bound, std::string(kTerminal.substr(1)), RunState::Reconciling, "invalid_parameters"},
      {"unknown run", idOf(77), std::string(kTerminal), RunState::Reconciling, code(Error::UnknownRun)},
      {"a run without a terminal", unbound, std::string(kTerminal), RunState::Queued, code(Error::RunIdentityMismatch)},
      {"a lost run", bound, std::string(kTerminal), RunState::Lost, code(Error::TerminalRunImmutable)},
      {"a paused run", bound, std::string(kTerminal), RunState::Paused, code(Error::InvalidTransition)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runOf(bound).state = c.state;
    const auto version = state().snapshotVersion;
    EXPECT_EQ(codeOf(reattach(c.runId, c.terminal)), c.expected) << last;
    // No refusal commits.
    EXPECT_EQ(state().snapshotVersion, version);
  }
  // With major version 2 run.reattach answers invalid_parameters, where task.cancel answered
  // incompatible_protocol.
  EXPECT_EQ(codeOf(call("run.reattach", R"({"protocol_major":2,"protocol_minor":0,"run_id":")" + bound +
                                            R"(","zuza_session_id":")" + std::string(kTerminal) + "\"}")),
            "invalid_parameters");
}

// --- run.complete ---

TEST_F(TaskCommands, CompleteEndsTheRunAndFinishesItsSlot) {
  const std::string runId = submit(1, true);
  // The outcome also reads from its declaration index: 2 is cancelled.
  const auto response = complete(runId, R"("outcome":2,"summary":"stopped")");
  ASSERT_EQ(codeOf(response), "ok") << last;
  EXPECT_EQ(text(*response.find("result")->find("run"), "state"), "cancelled");
  EXPECT_EQ(runOf(runId).resultSummary, std::optional<std::string>("stopped"));
  // Cancelling the run also leaves its task Cancelled.
  EXPECT_EQ(taskOf(1).state, TaskState::Cancelled);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);

  const auto version = state().snapshotVersion;
  // The same outcome again is answered ok, but the summary stays "stopped".
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":"cancelled","summary":"again")")), "ok");
  EXPECT_EQ(runOf(runId).resultSummary, std::optional<std::string>("stopped"));
  // Index 1 (failed) differs from the recorded cancelled outcome and is refused as
  // TerminalRunImmutable.
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":1,"summary":"x")")), code(Error::TerminalRunImmutable));
  // The right outcome with another terminal is refused as an identity mismatch.
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":"cancelled","summary":"x")", kOtherTerminal)),
            code(Error::RunIdentityMismatch));
  EXPECT_EQ(codeOf(complete(idOf(77), R"("outcome":"cancelled","summary":"x")")), code(Error::UnknownRun));
  // Neither the repeat nor the refusals committed.
  EXPECT_EQ(state().snapshotVersion, version);
}

TEST_F(TaskCommands, CompleteParameterBounds) {
  const std::string runId = submit(1, true);
  // 4096 bytes is the longest summary accepted; one byte more is refused.
  const std::string s4096(4096, 's');
  const std::string r16384(16384, 'r');
  struct Case {
    std::string_view what;
    std::string rest;
  };
  // Each of these is refused as invalid_parameters and leaves the run working.
  const std::vector<Case> refused = {
      {"a terminal response with outcome failed", R"("outcome":"failed","summary":"x","terminal_response":"t")"},
      {"an empty summary", R"("outcome":"failed","summary":"")"},
      {"a summary of 4097 bytes", R"("outcome":"failed","summary":")" + s4096 + "s\""},
      {"no summary", R"("outcome":"failed")"},
      {"an empty terminal response", R"("outcome":"succeeded","summary":"x","terminal_response":"")"},
      {"a terminal response of 16385 bytes",
       R"("outcome":"succeeded","summary":"x","terminal_response":")" + r16384 + "r\""},
      {"an unknown outcome", R"("outcome":"done","summary":"x")"},
  };
  const auto version = state().snapshotVersion;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codeOf(complete(runId, c.rest)), "invalid_parameters") << last;
  }
  // A 31-character terminal id is refused by the format check.
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":"failed","summary":"x")", kTerminal.substr(1))), "invalid_parameters");
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_EQ(runOf(runId).state, RunState::Working);
  // A summary of exactly 4096 bytes is accepted and ends the run as failed (index 1).
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":1,"summary":")" + s4096 + "\"")), "ok") << last;
  EXPECT_EQ(runOf(runId).state, RunState::Failed);
}

TEST_F(TaskCommands, CompleteRecordsTheTerminalResponseOnce) {
  const std::string runId = submit(1, true);
  const std::string done = R"("outcome":"succeeded","summary":"ok","terminal_response":"done")";
  ASSERT_EQ(codeOf(complete(runId, done)), "ok") << last;
  EXPECT_EQ(runOf(runId).state, RunState::Succeeded);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);
  // The terminal response becomes one finalized runtime message.
  ASSERT_EQ(state().runtimeMessages.size(), 1u);
  const RuntimeMessage& message = state().runtimeMessages[0];
  // The message's session id is the terminal's runtime session id; its message id is the run id,
  // so a run has at most one.
  EXPECT_EQ(message.runtimeSessionId, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(message.runtimeMessageId, runId);
  EXPECT_EQ(message.text, "done");
  EXPECT_TRUE(message.finalized);

  const auto version = state().snapshotVersion;
  // The same response again replays ok.
  EXPECT_EQ(codeOf(complete(runId, done)), "ok") << last;
  // A different response for the same run conflicts with the recorded message.
  EXPECT_EQ(codeOf(complete(runId, R"("outcome":"succeeded","summary":"ok","terminal_response":"other")")),
            code(Error::RuntimeMessageReplayConflict));
  // Neither the replay nor the conflict committed.
  EXPECT_EQ(state().snapshotVersion, version);
}

TEST(TerminalRuntimeSessionId, GroupsTheDigitsLikeACanonicalId) {
  // The 32 digits keep their order and gain hyphens after the 8th, 12th, 16th and 20th.
  EXPECT_EQ(terminalRuntimeSessionId("0123456789abcdef0123456789abcdef"), "01234567-89ab-cdef-0123-456789abcdef");
}

}  // namespace
}  // namespace orvex::divida
