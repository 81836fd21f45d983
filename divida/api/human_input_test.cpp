// Human input over a real store: a working run (with its authority and
// runtime session) asks, replays and conflicts by key; human_input.resolve
// answers through the dispatcher with a continuation run; the expiry sweep
// ends a run whose question went unanswered and the reconciliation pass
// frees its scheduler place; a run that ends another way cancels its
// request. Every refusal leaves the whole state document as it was.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/api/testing/python_digest.h"
#include "divida/base/ids.h"
#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/delegation/human_input.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using testing::idOf;
using testing::pythonSha256;

// The policy digest carried by the task's authority and by every ask; the refused-questions table
// swaps in another 64-character digest to get PolicyDenied.
const std::string kPolicy = std::string(64, 'd');
// The enum order here must match the call's options in order: {"no","yes"} is refused with
// InvalidHumanInputSchema. The schema text enters the payload digest verbatim, as a JSON string.
const std::string kSchema = R"({"type":"string","enum":["yes","no"],"description":"ship?"})";
// The dispatch fixture's clock; every deadline below is an offset from it, e.g. askCall's kNow +
// 1000.
constexpr std::int64_t kNow = testing::kDispatchNowMs;

// Replaces every occurrence, resuming the search just past the inserted text so a replacement that
// itself contains `from` is not rewritten again. The resolve test uses it to swap the request id
// or payload digest inside otherwise valid params.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


// Submits one task whose orchestration authority grants request_human_input, then puts its run in
// Working and adds a Running runtime session bound to that run at generation 1, the state an ask
// is checked against.
class HumanInput : public testing::DispatchTest {
 protected:
  HumanInput() {
    // The authority's policy_digest equals kPolicy, the digest askCall sends; it is embedded in
    // the task below as orchestration_authority.
    const std::string authority = R"({"agent_definition_id":")" + idOf(600) +
                                  R"(","agent_definition_revision":2,"policy_digest":")" + kPolicy +
                                  R"(","permissions":{"request_human_input":true}})";
    const std::string task =
        testing::submittedTaskJson(1, R"(,"policy_digest":")" + kPolicy + R"(","orchestration_authority":)" + authority);
    EXPECT_EQ(errorCodeOf(call("task.submit", R"({"protocol_major":1,"protocol_minor":1,"idempotency_key":"k1",)"
                                              R"("task":)" + task + "}")),
              "ok")
        << last;
    runId = testing::submittedRunId(1);
    // Set in place so asks find a Working run; an ask against a run already WaitingForUser is
    // refused with InvalidHumanInputParentState.
    run().state = RunState::Working;
    run().startedAtMs = 10;
    // Session idOf(40) on process idOf(41) is what askCall names; the refused-questions table
    // changes these to idOf(42) and idOf(43) for UnknownRuntimeSession and RuntimeSessionMismatch.
    RuntimeSession s;
    s.id = idOf(40);
    s.runId = runId;
    s.runGeneration = 1;
    s.processInstanceId = idOf(41);
    s.backendId = "acp-local";
    s.poolKeyDigest = std::string(64, '5');
    s.state = RuntimeSessionState::Running;
    s.createdAtMs = 1;
    s.updatedAtMs = 2;
    state().runtimeSessions.push_back(s);
  }

  // A valid ask for the fixture's run and session. The key names the request (nameBasedUuid of the
  // key), the tab in the prompt is accepted, and the deadline kNow + 1000 is what the expiry tests
  // sweep against.
  HumanInputCall askCall(const std::string& key = "h1") const {
    HumanInputCall c;
    c.runId = runId;
    c.runGeneration = 1;
    c.runtimeSessionId = idOf(40);
    c.processInstanceId = idOf(41);
    c.policyDigest = kPolicy;
    c.schemaJson = kSchema;
    c.prompt = "Ship\tthe release?";
    c.options = {"yes", "no"};
    c.expiresAtMs = kNow + 1000;
    c.idempotencyKey = key;
    return c;
  }

  // Resolve params bound to the first stored request: its id, generation 1 and its payload digest.
  // Refusal cases vary the option and actor, e.g. "Yes" is not in the enum and a 129-byte actor is
  // invalid_parameters.
  std::string resolveParams(const std::string& option, const std::string& actor = "operator") {
    const HumanInputRequest& r = state().humanInputRequests.at(0);
    return R"({"protocol_major":1,"protocol_minor":1,"request_id":")" + r.id + R"(","run_generation":1,)"
           R"("payload_digest":")" + r.payloadDigest + R"(","selected_option":")" + option + R"(","actor":")" + actor +
           "\"}";
  }

  // Looked up by id on every call rather than cached, so no reference is held across changes that
  // append runs, such as the continuation run a resolve adds.
  orvex::divida::Run& run() { return state().runs.at(*findIndex<orvex::divida::Run>(state(), runId)); }

  std::string runId;
};

TEST_F(HumanInput, AskingParksTheRunAndARepeatReplays) {
  auto asked = requestHumanInput(state(), askCall(), kNow);
  ASSERT_TRUE(asked) << errorName(asked.error());
  EXPECT_FALSE(asked->replayed);
  const HumanInputRequest& request = asked->request;
  // The request id derives from the idempotency key alone, so a repeat with the same key names the
  // same request.
  EXPECT_EQ(request.id, nameBasedUuid("h1", kNsOrchestrationHumanInput));
  EXPECT_EQ(request.state, HumanInputState::Pending);
  // The payload digest covers schema_json as a string, prompt, options and expires_at_ms in that
  // order; changing only the deadline (below) therefore changes the payload.
  EXPECT_EQ(request.payloadDigest,
            pythonSha256(R"({"schema_json":"{\"type\":\"string\",\"enum\":[\"yes\",\"no\"],\"description\":\"ship?\"}",)"
                         R"("prompt":"Ship\tthe release?","options":["yes","no"],"expires_at_ms":)" +
                         std::to_string(kNow + 1000) + "}"));
  EXPECT_EQ(run().state, RunState::WaitingForUser);
  EXPECT_EQ(state().tasks[0].state, TaskState::Waiting);
  EXPECT_EQ(state().runtimeSessions[0].state, RuntimeSessionState::RequiresAction);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::HumanInputRequested);
  EXPECT_EQ(event.changes.size(), 4u);
  EXPECT_EQ(state().orchestrationReceipts.back().kind, OrchestrationReceiptKind::OrchestrationHumanInput);
  // The receipt hashes the whole call with absent keys omitted, so a replay is matched against
  // every field of the call, not only the payload.
  EXPECT_EQ(state().orchestrationReceipts.back().requestDigest,
            pythonSha256(records::toJson(askCall(), records::AbsentKeys::Omitted)));
  EXPECT_TRUE(testing::newestCommitLoads(f));

  const std::string before = testing::wholeDocument(state());
  // Replay is decided by key and call before any deadline check; it returns the stored request and
  // leaves the document byte for byte as it was.
  auto again = requestHumanInput(state(), askCall(), kNow + 5000);  // past the deadline: still a replay
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->request, request);
  EXPECT_EQ(testing::wholeDocument(state()), before);

  // Same key "h1", deadline kNow + 2000 instead of kNow + 1000: a different call under a used key,
  // hence IdempotencyConflict.
  HumanInputCall changed = askCall();
  changed.expiresAtMs = kNow + 2000;
  EXPECT_EQ(requestHumanInput(state(), changed, kNow).error(), Error::IdempotencyConflict);
  // A second question of the same run while the first waits.
  EXPECT_EQ(requestHumanInput(state(), askCall("h2"), kNow).error(), Error::InvalidHumanInputParentState);
  // With the run Working again but "h1" still Pending, a new key is refused for the pending
  // request; with the run WaitingForUser the parent state is refused first.
  run().state = RunState::Working;
  EXPECT_EQ(requestHumanInput(state(), askCall("h2"), kNow).error(), Error::HumanInputAlreadyPending);
}

// The key "used" is held by a receipt of another kind, OrchestrationArtifact, with no human-input
// request behind it; keys are shared across orchestration operations, so the ask conflicts.
TEST_F(HumanInput, AKeyAnotherOperationUsedIsAConflict) {
  state().workflowAttachments.clear();
  OrchestrationReceipt other{"used", OrchestrationReceiptKind::OrchestrationArtifact, idOf(9), std::nullopt,
                             std::string(64, 'a'), std::nullopt};
  state().orchestrationReceipts.push_back(other);
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(requestHumanInput(state(), askCall("used"), kNow).error(), Error::IdempotencyConflict);
  EXPECT_EQ(testing::wholeDocument(state()), before);
}

TEST_F(HumanInput, RefusedQuestionsChangeNothing) {
  // One refused edit of a valid ask: a label for failure messages, the edit, and the error it must
  // produce.
  struct Case {
    std::string what;
    std::function<void(HumanInputCall&)> edit;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"a key with a marker", [](HumanInputCall& c) { c.idempotencyKey = "token=1"; }, Error::InvalidIdempotencyKey},
      {"the same option twice", [](HumanInputCall& c) { c.options = {"a", "a"}; }, Error::InvalidHumanInputRequest},
      {"an option with a tab", [](HumanInputCall& c) { c.options = {"y\tes", "no"}; }, Error::InvalidHumanInputRequest},
      {"a prompt with a carriage return", [](HumanInputCall& c) { c.prompt = "a\rb"; }, Error::InvalidHumanInputRequest},
      {"options in another order than the schema", [](HumanInputCall& c) { c.options = {"no", "yes"}; },
       Error::InvalidHumanInputSchema},
      {"a deadline now", [](HumanInputCall& c) { c.expiresAtMs = kNow; }, Error::InvalidHumanInputRequest},
      {"an unknown run", [](HumanInputCall& c) { c.runId = idOf(77); }, Error::UnknownRun},
      {"a stale generation", [](HumanInputCall& c) { c.runGeneration = 2; }, Error::StaleRunGeneration},
      {"another policy", [](HumanInputCall& c) { c.policyDigest = std::string(64, 'e'); }, Error::PolicyDenied},
      {"an unknown session", [](HumanInputCall& c) { c.runtimeSessionId = idOf(42); }, Error::UnknownRuntimeSession},
      {"another process", [](HumanInputCall& c) { c.processInstanceId = idOf(43); }, Error::RuntimeSessionMismatch},
  };
  // Each case edits a fresh askCall against the same state, so no case's edit reaches the next;
  // the whole-document comparison shows a refusal writes nothing.
  for (const Case& c : cases) {
    HumanInputCall call = askCall();
    c.edit(call);
    const std::string before = testing::wholeDocument(state());
    auto r = requestHumanInput(state(), call, kNow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what << ": " << errorName(r.error());
    EXPECT_EQ(testing::wholeDocument(state()), before) << c.what;
  }
  // These two change state, so they follow the table. With the session Idle and the run Succeeded
  // the answer is TerminalRunImmutable, so the terminal run is refused ahead of the unavailable
  // session.
  state().runtimeSessions[0].state = RuntimeSessionState::Idle;
  EXPECT_EQ(requestHumanInput(state(), askCall(), kNow).error(), Error::RuntimeSessionUnavailable);
  run().state = RunState::Succeeded;
  EXPECT_EQ(requestHumanInput(state(), askCall(), kNow).error(), Error::TerminalRunImmutable);
}

TEST_F(HumanInput, AnAnswerInterruptsTheRunAndQueuesItsContinuation) {
  // Asked at kNow - 10, the deadline is kNow + 990, still ahead of the dispatcher's clock kNow, so
  // the resolve below is in time.
  ASSERT_TRUE(requestHumanInput(state(), askCall(), kNow - 10));
  const HumanInputRequest asked = state().humanInputRequests[0];

  // Refusals first, none of which changes anything.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {replaceAll(resolveParams("yes"), asked.payloadDigest, std::string(64, 'f')), "human_input_binding_mismatch"},
      {replaceAll(resolveParams("yes"), asked.id, idOf(5)), "not_found"},
      {resolveParams("Yes"), "invalid_parameters"},
      {resolveParams("yes", "api_key=x"), "invalid_parameters"},
      {resolveParams("yes", std::string(129, 'a')), "invalid_parameters"},
  };
  // A wrong payload digest is a binding mismatch, an unknown id not_found; the option is matched
  // case-sensitively, and an actor with a marker or over 128 bytes is invalid_parameters.
  for (const auto& [params, code] : refusals) {
    const std::string before = testing::wholeDocument(state());
    EXPECT_EQ(errorCodeOf(call("human_input.resolve", params)), code) << params;
    EXPECT_EQ(testing::wholeDocument(state()), before) << params;
  }

  const json::Value answered = call("human_input.resolve", resolveParams("yes"));
  ASSERT_EQ(errorCodeOf(answered), "ok") << last;
  const json::Value& result = *answered.find("result");
  EXPECT_FALSE(result.find("replayed")->asBool());
  EXPECT_EQ(result.find("request")->find("state")->asString(), "answered");
  // The continuation id derives from the request id, so every resolve of this request names the
  // same continuation run.
  const std::string continuationId = nameBasedUuid(asked.id, kNsHumanInputContinuationRun);
  const json::Value& continuation = *result.find("continuation_run");
  EXPECT_EQ(continuation.find("id")->asString(), continuationId);
  EXPECT_EQ(continuation.find("state")->asString(), "queued");
  // Generation 2 is one past the interrupted run's generation 1.
  EXPECT_EQ(continuation.find("generation")->numberText(), "2");
  EXPECT_EQ(continuation.find("continuation_input_summary")->asString(),
            "Human input request " + asked.id + " resolved.\nPrompt: Ship\tthe release?\nResponse: yes\n"
            "Actor: operator\nPayload digest: " + asked.payloadDigest);
  // The continuation is only queued: started_at_ms is absent and therefore omitted from the
  // result.
  EXPECT_EQ(continuation.find("started_at_ms"), nullptr);
  // The answer interrupts the original run, points the task at the continuation and returns it to
  // Admitted, moves the session to Closing and gives the continuation a scheduler slot.
  EXPECT_EQ(run().state, RunState::Interrupted);
  EXPECT_EQ(state().tasks[0].latestRunId, continuationId);
  EXPECT_EQ(state().tasks[0].state, TaskState::Admitted);
  EXPECT_EQ(state().runtimeSessions[0].state, RuntimeSessionState::Closing);
  ASSERT_NE(context.scheduler.find(continuationId), nullptr);
  const Event& event = state().events.back();
  EXPECT_EQ(event.kind, EventKind::HumanInputResolved);
  EXPECT_EQ(event.changes.size(), 5u);
  EXPECT_TRUE(testing::newestCommitLoads(f));

  // The same answer replays; another answer is a conflict.
  const std::string before = testing::wholeDocument(state());
  // The same option and actor replay the stored continuation without a write; a different option
  // or a different actor is human_input_conflict, so the actor is part of the answer.
  const json::Value again = call("human_input.resolve", resolveParams("yes"));
  ASSERT_EQ(errorCodeOf(again), "ok") << last;
  EXPECT_TRUE(again.find("result")->find("replayed")->asBool());
  EXPECT_EQ(*again.find("result")->find("continuation_run"), continuation);
  EXPECT_EQ(testing::wholeDocument(state()), before);
  EXPECT_EQ(errorCodeOf(call("human_input.resolve", resolveParams("no"))), "human_input_conflict");
  EXPECT_EQ(errorCodeOf(call("human_input.resolve", resolveParams("yes", "someone"))), "human_input_conflict");
}

TEST_F(HumanInput, AnAnswerAtTheDeadlineIsTooLateAndTheSweepExpiresTheRequest) {
  ASSERT_TRUE(requestHumanInput(state(), askCall(), kNow));
  // At exactly expiresAtMs an answer is already too late, and the refusal leaves the request
  // Pending: only the sweep changes its state.
  f.io.fixedWallClockMs = kNow + 1000;  // exactly the deadline
  const std::string before = testing::wholeDocument(state());
  EXPECT_EQ(errorCodeOf(call("human_input.resolve", resolveParams("yes"))), "human_input_expired");
  EXPECT_EQ(testing::wholeDocument(state()), before);
  EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Pending);

  // The sweep expires a request once now >= expiresAtMs: kNow + 999 counts 0, kNow + 1000 counts
  // 1.
  auto early = sweepHumanInputExpiry(state(), kNow + 999);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0u);
  auto swept = sweepHumanInputExpiry(state(), kNow + 1000);
  ASSERT_TRUE(swept) << errorName(swept.error());
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Expired);
  // Unlike an answer, expiry ends the run TimedOut and fails the task; no continuation is queued.
  EXPECT_EQ(run().state, RunState::TimedOut);
  EXPECT_EQ(state().tasks[0].state, TaskState::Failed);
  EXPECT_EQ(state().runtimeSessions[0].state, RuntimeSessionState::Closing);
  EXPECT_EQ(state().events.back().kind, EventKind::HumanInputExpired);
  EXPECT_TRUE(testing::newestCommitLoads(f));
  // Only Pending requests are counted, so the already Expired request is not swept again.
  EXPECT_EQ(*sweepHumanInputExpiry(state(), kNow + 5000), 0u);  // nothing left
}

TEST_F(HumanInput, TheRunOfAnExpiredRequestGivesUpItsSchedulerPlace) {
  ASSERT_NE(context.scheduler.find(runId), nullptr);
  // The slot is settled before the ask and again after it; while the run waits for its user, the
  // slot stands Blocked.
  ASSERT_TRUE(settleSchedulerSlot(state(), context.scheduler, runId));
  ASSERT_TRUE(requestHumanInput(state(), askCall(), kNow));
  ASSERT_TRUE(settleSchedulerSlot(state(), context.scheduler, runId));
  ASSERT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Blocked);

  // One reconciliation pass at the deadline both expires the request and finishes the run's slot;
  // a pass one millisecond earlier changes neither.
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 999));
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Blocked);
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 1000));
  EXPECT_EQ(run().state, RunState::TimedOut);
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);
  // Later passes find nothing left to move.
  ASSERT_TRUE(reconcileOrchestration(context, kNow + 2000));
  EXPECT_EQ(context.scheduler.find(runId)->state, SchedulerSlotState::Finished);
  EXPECT_TRUE(testing::newestCommitLoads(f));
}

// A run that stops waiting for the user by another way than an answer or
// the deadline cancels its request in the same change; the store loads.
class UnansweredRunEnds : public HumanInput {
 protected:
  // Set as the run's zuzaSessionId and sent back as zuza_session_id by run.complete below.
  static constexpr std::string_view kTerminal = "0123456789abcdef0123456789abcdef";

  // Each test starts with the run WaitingForUser and one Pending request from askCall.
  UnansweredRunEnds() {
    run().zuzaSessionId = std::string(kTerminal);
    EXPECT_TRUE(requestHumanInput(state(), askCall(), kNow));
  }

  void expectRequestCancelled(RunState runState) {
    EXPECT_EQ(run().state, runState);
    EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Cancelled);
    // resolvedAtMs equals the run's lastActivityAtMs: the request is cancelled at the moment the
    // run left its wait. A reconciliation pass past the deadline (kNow + 5000) then leaves it
    // Cancelled, not Expired.
    EXPECT_EQ(state().humanInputRequests[0].resolvedAtMs, run().lastActivityAtMs);
    EXPECT_TRUE(testing::newestCommitLoads(f));
    // Its deadline no longer concerns it.
    ASSERT_TRUE(reconcileOrchestration(context, kNow + 5000));
    EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Cancelled);
  }
};

TEST_F(UnansweredRunEnds, CompletedByItsClient) {
  const json::Value response =
      call("run.complete", R"({"protocol_major":1,"protocol_minor":1,"run_id":")" + runId +
                               R"(","zuza_session_id":")" + std::string(kTerminal) +
                               R"(","outcome":"succeeded","summary":"done"})");
  ASSERT_EQ(errorCodeOf(response), "ok") << last;
  expectRequestCancelled(RunState::Succeeded);
}

TEST_F(UnansweredRunEnds, LostWithItsAgent) {
  // Generation 1 matches the run; the transition alone, outside any human-input call, cancels the
  // request.
  ASSERT_TRUE(transitionRun(state(), runId, 1, RunState::Lost, kNow + 1, "agent process lost"));
  expectRequestCancelled(RunState::Lost);
}

// No path of the daemon's takes a run waiting for its user back to work
// today; one that did would still cancel the request.
TEST_F(UnansweredRunEnds, BackAtWork) {
  // Even a return to Working, with an empty reason, ends the wait and so cancels the request.
  ASSERT_TRUE(transitionRun(state(), runId, 1, RunState::Working, kNow + 1, ""));
  expectRequestCancelled(RunState::Working);
}

TEST_F(HumanInput, ARequestWithoutADeadlineNeverExpires) {
  HumanInputCall c = askCall();
  c.expiresAtMs.reset();
  ASSERT_TRUE(requestHumanInput(state(), c, kNow));
  // Even at the largest time, a request with no deadline is skipped rather than compared, so the
  // sweep counts 0 and it stays Pending.
  auto swept = sweepHumanInputExpiry(state(), std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0u);
  EXPECT_EQ(state().humanInputRequests[0].state, HumanInputState::Pending);
}

TEST(HumanInputResolution, APromptIsCutAtACharacterBoundaryWithinItsBound) {
  HumanInputRequest r;
  r.id = idOf(1);
  r.payloadDigest = std::string(64, 'a');
  // Cuts out the text between "Prompt: " (8 bytes) and the "\nResponse: " line of the formatted
  // resolution.
  const auto promptPart = [&](const std::string& prompt) {
    r.prompt = prompt;
    auto text = formatHumanInputResolution(r, "yes", "me");
    EXPECT_TRUE(text);
    const std::string& t = *text;
    const std::size_t from = t.find("Prompt: ") + 8;
    return t.substr(from, t.find("\nResponse: ") - from);
  };
  const std::string ellipsis = "\u2026";
  // The bound is 8192 bytes: a prompt of exactly 8192 is kept whole, one of 8193 is cut to 8192
  // and ends with the three-byte ellipsis U+2026.
  EXPECT_EQ(promptPart(std::string(8192, 'p')), std::string(8192, 'p'));
  EXPECT_EQ(promptPart(std::string(8193, 'p')), std::string(8192, 'p') + ellipsis);
  // A three-byte character over the bound is left out whole.
  const std::string straddling = std::string(8191, 'p') + "\u20ac" + "tail";
  EXPECT_EQ(promptPart(straddling), std::string(8191, 'p') + ellipsis);
  // Bytes that are not UTF-8 are cut at the bound itself.
  const std::string raw = std::string(8191, 'p') + "\x80\x80\x80" + "tail";
  // Here the cut keeps 8191 'p' plus one 0x80 byte, exactly 8192 bytes.
  EXPECT_EQ(promptPart(raw), std::string(8191, 'p') + "\x80" + ellipsis);

  r.prompt = "p";
  // An over-long response is refused whole with InvalidHumanInputResolution rather than cut like
  // the prompt.
  EXPECT_EQ(formatHumanInputResolution(r, std::string(16384, 'o'), "me").error(), Error::InvalidHumanInputResolution);
}

}  // namespace
}  // namespace orvex::divida
