// The gate from agent observations to the durable state, over a real
// store: the identity checks, what each kind and each reported state is
// accepted in (as tables of cases), the turn endings with their run moves
// and usage facts, permission requests becoming approvals; and the pump
// over a real agent process (a shell script): draining the queue, ending
// the agent when an observation is refused, answering policy-refused
// permission requests itself, and the pass that takes a process back from
// a delegation.
#include "divida/runtime/observation_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/records/fields.h"
#include "divida/runs/scheduler.h"
#include "divida/runtime/testing/acp_test_support.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/testing/usage_test_fixture.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using enum RuntimeSessionState;
using testing::canonicalId;

// Ignores SIGPIPE for the whole binary, so a write to an agent script whose pipe is already closed
// fails as an error instead of killing the test process.
[[maybe_unused]] auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new testing::IgnoreSigpipe);

// Later than the time 500 at which the fixture publishes the session states, so applied
// observations normally come after the stored update time.
constexpr std::int64_t kNow = 60'000;
constexpr std::string_view kAgentSession = "agent-session-1";
constexpr std::string_view kBackend = "test-agent";

// Turns a result into "ok" or the error's name, so the case tables compare plain strings and a
// failure prints a readable name.
std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// Carries only the kind and the backend session id the fixture's context is bound to; changing
// that id is what gives RuntimeSessionMismatch in the identity cases.
ObservationBody observation(ObservationKind kind) {
  ObservationBody o;
  o.kind = kind;
  o.backendSessionId = std::string(kAgentSession);
  return o;
}

// Origin defaults to the agent (Backend); the reported-state cases show that Closed and Lost are
// accepted only when the origin is Host.
ObservationBody stateObservation(RuntimeSessionState s, std::optional<std::string> stopReason = std::nullopt,
                                 ObservationOrigin origin = ObservationOrigin::Backend) {
  ObservationBody o = observation(ObservationKind::State);
  o.state = s;
  o.stopReason = std::move(stopReason);
  o.origin = origin;
  return o;
}

// Every chunk uses the same stable id, so successive chunks land in one runtime message: with
// Append, "hel" at offset 1 then "lo" at offset 2 gives "hello", while Upsert replaces the text.
ObservationBody chunk(std::string text, std::uint64_t offset,
                      MessageMutationKind mutation = MessageMutationKind::Append) {
  ObservationBody o = observation(ObservationKind::AgentMessage);
  o.stableId = "reply-1";
  o.revisionOrOffset = offset;
  o.text = std::move(text);
  o.messageMutation = mutation;
  return o;
}

// The request id is what the pump tests match against a held PermissionRequestRecord; a repeat of
// the same id while the session waits is taken as the same request.
ObservationBody permission(std::int64_t requestId, ApprovalActionKind kind) {
  ObservationBody o = observation(ObservationKind::PermissionRequest);
  o.requestIdInteger = requestId;
  o.permissionBindingDigest = std::string(64, 'b');
  o.approvalActionKind = kind;
  o.text = "May I?";
  return o;
}

// A working run with its binding (from the usage fixture) and its runtime
// session, published running through the context the tests apply with.
class ObservationGate : public testing::UsageLedgerFixture {
 public:
  // Every context field below must match the stored runtime session and run, and the identity test
  // breaks them one at a time; the two policy flags make ExternalMutation requests allowed and
  // FileMutation requests refused.
  ObservationGate() {
    context.state = &state();
    context.session.runId = runId;
    context.session.runGeneration = 1;
    context.session.runtimeSessionId = sessionId;
    context.session.processInstanceId = processId;
    context.backendId = std::string(kBackend);
    context.backendSessionId = std::string(kAgentSession);
    context.launchDigest = std::string(64, 'a');
    context.policyDigest = policyDigest(DefaultPolicyProfile{});
    context.filesystemWrite = false;
    context.externalMutation = true;
    context.negotiatedProtocolVersion = 1;
    context.terminalMode = TerminalMode::AgentReported;
    // Published one after another at time 500, so each test starts with the session Running and
    // the run Working.
    for (RuntimeSessionState s : {Starting, Ready, Running}) {
      auto published = publishClientSessionState(context, s, false, false, 500);
      EXPECT_TRUE(published) << errorName(published.error());
    }
  }

  // Looks the record up by id on every call and returns a reference into the state's vector, so
  // callers see the current stored record.
  RuntimeSession& session() { return state().runtimeSessions[*findIndex<RuntimeSession>(state(), sessionId)]; }
  divida::Run& run() { return state().runs[*findIndex<divida::Run>(state(), runId)]; }

  // Puts the stored records in the given states, in memory only.
  void place(RuntimeSessionState s, RunState r, bool cancellationRequested = false) {
    session().state = s;
    session().cancellationRequested = cancellationRequested;
    run().state = r;
  }

  // Defaults to kNow; the wall-clock test passes earlier times to step the clock back.
  Result<void> apply(const ObservationBody& o, std::int64_t now = kNow) {
    return applyRuntimeObservation(context, o, now);
  }

  // Counts usage facts of one kind; turn tests expect one UsageUnknown fact when no figures were
  // reported and none once an AcpReported fact exists.
  std::size_t usageRecordsOf(MeasurementKind kind) {
    std::size_t n = 0;
    for (const UsageRecord& u : state().usageRecords) n += u.measurementKind == kind;
    return n;
  }

  RuntimeSessionContext context;
};

// Matching is exact: case, a trailing space or the empty string all fall outside both classes, and
// "cancelled" belongs to neither, its effect depending on the cancellation flag instead.
TEST(StopReasons, ClassesAreExactAndCaseSensitive) {
  for (std::string_view s : {"end_turn", "completed", "stop_sequence"}) {
    EXPECT_TRUE(isSuccessStopReason(s)) << s;
    EXPECT_FALSE(isFailureStopReason(s)) << s;
  }
  for (std::string_view s : {"error", "failed", "refusal", "max_tokens", "max_turn_requests"}) {
    EXPECT_TRUE(isFailureStopReason(s)) << s;
    EXPECT_FALSE(isSuccessStopReason(s)) << s;
  }
  for (std::string_view s : {"cancelled", "End_turn", "end_turn ", "", "paused", "ERROR"}) {
    EXPECT_FALSE(isSuccessStopReason(s)) << s;
    EXPECT_FALSE(isFailureStopReason(s)) << s;
  }
}

// Each case breaks one identity field and expects a specific error; the unchanged event count
// shows the check refuses before anything is written.
TEST_F(ObservationGate, IdentityIsCheckedBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::function<void(ObservationGate&, ObservationBody&)> change;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"other backend session", [](auto&, auto& o) { o.backendSessionId = "agent-session-2"; },
       "RuntimeSessionMismatch"},
      {"context without a bound session", [](auto& t, auto&) { t.context.backendSessionId.reset(); },
       "RuntimeSessionMismatch"},
      {"no runtime session record", [](auto& t, auto&) { t.context.session.runtimeSessionId = canonicalId(66); },
       "RuntimeIntentMissing"},
      {"unknown run", [](auto& t, auto&) { t.context.session.runId = canonicalId(67); }, "UnknownRun"},
      {"other process", [](auto& t, auto&) { t.context.session.processInstanceId = canonicalId(68); },
       "RuntimeSessionMismatch"},
      {"other generation than the record", [](auto& t, auto&) { t.context.session.runGeneration = 2; },
       "RuntimeSessionMismatch"},
      {"other backend", [](auto& t, auto&) { t.context.backendId = "other-agent"; }, "RuntimeSessionMismatch"},
      {"other protocol version", [](auto& t, auto&) { t.context.negotiatedProtocolVersion = 2; },
       "RuntimeSessionMismatch"},
      {"record without a protocol version",
       [](auto& t, auto&) {
         // Both sides are reset so they agree, yet the observation is still refused: a stored
         // session without a protocol version never matches.
         t.session().negotiatedProtocolVersion.reset();
         t.context.negotiatedProtocolVersion.reset();
       },
       "RuntimeSessionMismatch"},
      {"other terminal mode", [](auto& t, auto&) { t.context.terminalMode = TerminalMode::Opaque; },
       "RuntimeSessionMismatch"},
      {"run moved to another generation", [](auto& t, auto&) { t.run().generation = 2; }, "StaleRunGeneration"},
  };
  // The saved copies are put back after each case so the next one starts from the published state
  // with only its own field changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeSessionContext savedContext = context;
    const RuntimeSession savedSession = session();
    const divida::Run savedRun = run();
    const std::size_t events = state().events.size();
    ObservationBody o = stateObservation(Running);
    c.change(*this, o);
    EXPECT_EQ(outcome(apply(o)), c.expected);
    EXPECT_EQ(state().events.size(), events);
    context = savedContext;
    session() = savedSession;
    run() = savedRun;
  }
}

TEST_F(ObservationGate, KindsAreAcceptedOnlyInTheirSessionStates) {
  using K = ObservationKind;
  // Kinds that are only shown: accepted while a turn runs (Running, RequiresAction, Cancelling)
  // and refused elsewhere, and never stored.
  const std::vector<K> display = {K::UserMessageAck, K::Thought,           K::Plan,
                                  K::ToolCall,       K::ToolCallUpdate,    K::DisplayTerminal,
                                  K::AvailableCommands, K::ConfigurationUpdate};
  struct Case {
    RuntimeSessionState cur;
    bool displayAccepted;
    bool readyAccepted;
  };
  // Cancelling still belongs to the turn: an agent goes on streaming
  // after session/cancel until it answers the prompt.
  const std::vector<Case> cases = {
      {Starting, false, true}, {Ready, false, true},     {Running, true, false}, {RequiresAction, true, false},
      {Idle, false, false},    {Cancelling, true, false}, {Closing, false, false}, {Closed, false, false},
      {Lost, false, false},
  };
  // For each session state, the display kinds, ProtocolFault (refused in every state) and
  // SessionReady (accepted only in Starting and Ready, moving the session to Ready) are tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(records::enumName(c.cur));
    // Placed anew each round, so a SessionReady accepted in one round does not carry into the next
    // state.
    place(c.cur, RunState::Working);
    const std::size_t events = state().events.size();
    for (K kind : display) {
      SCOPED_TRACE(records::enumName(kind));
      EXPECT_EQ(outcome(apply(observation(kind))), c.displayAccepted ? "ok" : "RuntimeObservationNotAuthorized");
    }
    // Nothing of what is only shown is stored.
    EXPECT_EQ(state().events.size(), events);
    // A protocol fault is never applied, whatever the session state.
    EXPECT_EQ(outcome(apply(observation(K::ProtocolFault))), "RuntimeProtocolFault");
    if (c.readyAccepted) {
      ASSERT_EQ(outcome(apply(observation(K::SessionReady))), "ok");
      EXPECT_EQ(session().state, Ready);
    } else {
      EXPECT_EQ(outcome(apply(observation(K::SessionReady))), "RuntimeObservationNotAuthorized");
    }
  }
}

// Each case gives the stored session and run states, the cancellation flag and the reported state,
// then the expected outcome and the states left behind; a refused case must leave both records
// unchanged.
TEST_F(ObservationGate, ReportedStatesAreAcceptedOnlyWhereTheTurnAllowsThem) {
  struct Case {
    const char* name;
    RuntimeSessionState cur;
    RunState runState;
    bool cancellationRequested;
    ObservationBody reported;
    const char* expected;
    RuntimeSessionState sessionAfter;
    RunState runAfter;
  };
  using R = RunState;
  // Closing, Closed and Lost are taken from the host only; the same values reported by the agent
  // are refused.
  const auto host = ObservationOrigin::Host;
  const std::vector<Case> cases = {
      {"starting never", Starting, R::Working, false, stateObservation(Starting), "RuntimeObservationNotAuthorized",
       Starting, R::Working},
      {"ready after starting", Starting, R::Working, false, stateObservation(Ready), "ok", Ready, R::Working},
      {"ready while running", Running, R::Working, false, stateObservation(Ready), "RuntimeObservationNotAuthorized",
       Running, R::Working},
      {"running again", Running, R::WaitingForApproval, false, stateObservation(Running), "ok", Running,
       R::Working},
      {"running from idle", Idle, R::Working, false, stateObservation(Running), "RuntimeObservationNotAuthorized",
       Idle, R::Working},
      {"requires action without an approval", Running, R::Working, false, stateObservation(RequiresAction),
       "RuntimeObservationNotAuthorized", Running, R::Working},
      {"idle without a stop reason", Running, R::Working, false, stateObservation(Idle), "ok", Idle, R::Working},
      {"idle without a stop reason from requires action", RequiresAction, R::WaitingForApproval, false,
       stateObservation(Idle), "RuntimeObservationNotAuthorized", RequiresAction, R::WaitingForApproval},
      {"refusal fails the run", Running, R::Working, false, stateObservation(Idle, "refusal"), "ok", Idle,
       R::Failed},
      {"max_turn_requests fails the run", Running, R::Working, false, stateObservation(Idle, "max_turn_requests"),
       "ok", Idle, R::Failed},
      {"a stop reason of no class", Running, R::Working, false, stateObservation(Idle, "paused"), "ok", Idle,
       R::Working},
      {"a stop reason while waiting for approval", Running, R::WaitingForApproval, false,
       stateObservation(Idle, "refusal"), "RuntimeObservationNotAuthorized", Running, R::WaitingForApproval},
      {"cancelled without a cancellation has no class", Running, R::Working, false,
       stateObservation(Idle, "cancelled"), "ok", Idle, R::Working},
      {"cancelled without a cancellation while waiting for approval", Running, R::WaitingForApproval, false,
       stateObservation(Idle, "cancelled"), "RuntimeObservationNotAuthorized", Running, R::WaitingForApproval},
      {"cancelled after a cancellation", Cancelling, R::Cancelling, true, stateObservation(Idle, "cancelled"), "ok",
       Idle, R::Cancelled},
      {"cancelling without the request flag", Running, R::Working, false, stateObservation(Cancelling),
       "RuntimeObservationNotAuthorized", Running, R::Working},
      {"cancelling again", Cancelling, R::Cancelling, true, stateObservation(Cancelling), "ok", Cancelling,
       R::Cancelling},
      {"closed reported by the agent", Closing, R::Succeeded, false, stateObservation(Closed),
       "RuntimeObservationNotAuthorized", Closing, R::Succeeded},
      {"closed from the host", Closing, R::Succeeded, false, stateObservation(Closed, std::nullopt, host), "ok",
       Closed, R::Succeeded},
      {"closing from the host while running", Running, R::Working, false,
       stateObservation(Closing, std::nullopt, host), "RuntimeObservationNotAuthorized", Running, R::Working},
      {"lost reported by the agent", Running, R::Working, false, stateObservation(Lost),
       "RuntimeObservationNotAuthorized", Running, R::Working},
      {"lost from the host", Running, R::Working, false, stateObservation(Lost, "runtime_process_lost", host), "ok",
       Lost, R::Lost},
      {"lost after the run finished", Idle, R::Succeeded, false, stateObservation(Lost, std::nullopt, host), "ok",
       Lost, R::Succeeded},
  };
  // Whole records are saved because applying can change more than the state fields, such as
  // confirmation flags or timestamps.
  const RuntimeSession savedSession = session();
  const divida::Run savedRun = run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before place so flags set by an earlier case do not leak into the next.
    session() = savedSession;
    run() = savedRun;
    place(c.cur, c.runState, c.cancellationRequested);
    EXPECT_EQ(outcome(apply(c.reported)), c.expected);
    EXPECT_EQ(session().state, c.sessionAfter);
    EXPECT_EQ(run().state, c.runAfter);
  }
}

// A State observation with no state value is accepted and writes no event.
TEST_F(ObservationGate, AStateWithoutAValueChangesNothing) {
  const std::size_t events = state().events.size();
  EXPECT_EQ(outcome(apply(observation(ObservationKind::State))), "ok");
  EXPECT_EQ(state().events.size(), events);
}

// Two appended chunks, then a success stop reason: the message is finalized as "hello", the run
// succeeds with its summary, and one UsageUnknown fact is charged because no figures arrived.
TEST_F(ObservationGate, ASuccessfulTurnFinishesTheRunWithItsMessage) {
  ASSERT_EQ(outcome(apply(chunk("hel", 1))), "ok");
  ASSERT_EQ(outcome(apply(chunk("lo", 2))), "ok");
  ASSERT_EQ(outcome(apply(stateObservation(Idle, "end_turn"))), "ok");

  EXPECT_EQ(run().state, RunState::Succeeded);
  EXPECT_EQ(run().resultSummary, "ACP runtime observation");
  EXPECT_EQ(session().state, Idle);
  ASSERT_EQ(state().runtimeMessages.size(), 1u);
  EXPECT_EQ(state().runtimeMessages[0].text, "hello");
  EXPECT_TRUE(state().runtimeMessages[0].finalized);
  // Nobody reported figures for the turn.
  EXPECT_EQ(usageRecordsOf(MeasurementKind::UsageUnknown), 1u);
  // Reloading checks that the records written for the finished turn pass the store's load checks.
  ASSERT_TRUE(reload()) << "the finished turn is refused on load";
}

// Observations at 400 and then 300 still apply; the stored update time stays at 500 or later
// instead of going back, and the reload still accepts it.
TEST_F(ObservationGate, AWallClockStepBackDoesNotRefuseTheTurn) {
  // The session was last stored at 500.
  ASSERT_EQ(outcome(apply(chunk("hi", 1), 400)), "ok");
  ASSERT_EQ(outcome(apply(stateObservation(Idle, "end_turn"), 300)), "ok");
  EXPECT_EQ(run().state, RunState::Succeeded);
  EXPECT_GE(session().updatedAtMs, 500);
  ASSERT_TRUE(reload());
}

TEST_F(ObservationGate, ATurnThatCannotBeChargedLeavesTheRunAsItWas) {
  // Pointing the credential binding at another runtime session link makes charging the turn fail.
  state().credentialBindings[0].dimensions.runtimeSessionLinkId = canonicalId(99);
  EXPECT_EQ(outcome(apply(stateObservation(Idle, "end_turn"))), "UsageBindingMismatch");
  // The turn ending is one change: with the charge refused, neither the run nor the session moves.
  EXPECT_EQ(run().state, RunState::Working);
  EXPECT_EQ(session().state, Running);
}

// Each case drops one required part of an otherwise valid chunk; all are refused as
// InvalidRuntimeMessage and none is stored.
TEST_F(ObservationGate, AgentMessagesNeedIdOffsetTextAndAMutation) {
  struct Case {
    const char* name;
    std::function<void(ObservationBody&)> change;
  };
  const std::vector<Case> cases = {
      {"mutation none", [](auto& o) { o.messageMutation = MessageMutationKind::None; }},
      {"no stable id", [](auto& o) { o.stableId.reset(); }},
      {"no offset", [](auto& o) { o.revisionOrOffset.reset(); }},
      {"no text", [](auto& o) { o.text.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationBody o = chunk("x", 1);
    c.change(o);
    EXPECT_EQ(outcome(apply(o)), "InvalidRuntimeMessage");
  }
  EXPECT_TRUE(state().runtimeMessages.empty());

  // Upsert with the same stable id replaces the text: "draft" then "final" leaves one message
  // reading "final".
  ASSERT_EQ(outcome(apply(chunk("draft", 1, MessageMutationKind::Upsert))), "ok");
  ASSERT_EQ(outcome(apply(chunk("final", 2, MessageMutationKind::Upsert))), "ok");
  ASSERT_EQ(state().runtimeMessages.size(), 1u);
  EXPECT_EQ(state().runtimeMessages[0].text, "final");
}

// After the cancel is requested the agent may still stream and report tool updates; "cancelled"
// then ends the turn, confirms the cancellation and moves the run to Cancelled.
TEST_F(ObservationGate, ACancelledTurnMayStillStreamAndEndsCancelled) {
  ASSERT_EQ(outcome(apply(chunk("partial", 1))), "ok");
  // Placed after the first chunk so the stream starts in Running and goes on in Cancelling.
  place(Cancelling, RunState::Cancelling, true);
  EXPECT_EQ(outcome(apply(chunk(" more", 2))), "ok");
  EXPECT_EQ(outcome(apply(observation(ObservationKind::ToolCallUpdate))), "ok");
  ASSERT_EQ(outcome(apply(stateObservation(Idle, "cancelled"))), "ok");
  EXPECT_EQ(run().state, RunState::Cancelled);
  EXPECT_EQ(session().state, Idle);
  EXPECT_TRUE(session().cancellationConfirmed);
  EXPECT_EQ(usageRecordsOf(MeasurementKind::UsageUnknown), 1u);
}

// Usage figures are accepted in Running and Idle, and each accepted report adds one AcpReported
// fact.
TEST_F(ObservationGate, UsageIsRecordedDuringAndBetweenTurns) {
  ObservationBody usage = observation(ObservationKind::Usage);
  usage.text = R"({"used":120,"size":1000})";
  ASSERT_EQ(outcome(apply(usage)), "ok");
  place(Idle, RunState::Working);
  usage.text = R"({"used":150,"size":1000})";
  ASSERT_EQ(outcome(apply(usage)), "ok");
  EXPECT_EQ(usageRecordsOf(MeasurementKind::AcpReported), 2u);
  // used 5 over size 4 is refused as an invalid update.
  usage.text = R"({"used":5,"size":4})";
  EXPECT_EQ(outcome(apply(usage)), "InvalidUsageUpdate");
  // Before the first turn (Ready) usage is not accepted.
  place(Ready, RunState::Working);
  EXPECT_EQ(outcome(apply(usage)), "RuntimeObservationNotAuthorized");

  // Reported figures settle the turn: no unmeasured fact is added.
  place(Running, RunState::Working);
  // With figures already reported, a "completed" turn adds no UsageUnknown fact and the run
  // succeeds.
  ASSERT_EQ(outcome(apply(stateObservation(Idle, "completed"))), "ok");
  EXPECT_EQ(usageRecordsOf(MeasurementKind::UsageUnknown), 0u);
  EXPECT_EQ(run().state, RunState::Succeeded);
}

TEST_F(ObservationGate, APermissionRequestWaitsForItsApproval) {
  // An allowed request stores one approval whose target names the action kind, moves the run to
  // WaitingForApproval and the session to RequiresAction.
  ASSERT_EQ(outcome(apply(permission(7, ApprovalActionKind::ExternalMutation))), "ok");
  ASSERT_EQ(state().approvals.size(), 1u);
  const Approval stored = state().approvals[0];
  EXPECT_EQ(stored.normalizedTarget, "acp:external-mutation");
  EXPECT_EQ(run().state, RunState::WaitingForApproval);
  EXPECT_EQ(session().state, RequiresAction);

  // The same request again (now that the session waits) stores nothing new.
  const std::size_t events = state().events.size();
  // Request 7 again, now that the session waits, is accepted without a new approval or event.
  ASSERT_EQ(outcome(apply(permission(7, ApprovalActionKind::ExternalMutation))), "ok");
  EXPECT_EQ(state().approvals.size(), 1u);
  EXPECT_EQ(state().events.size(), events);
  // A new request while the session already waits is refused.
  EXPECT_EQ(outcome(apply(permission(8, ApprovalActionKind::ExternalMutation))), "RuntimeObservationNotAuthorized");

  // While the approval is open, the agent's own word on the session is
  // only taken for what waiting allows.
  const auto open = findOpenRuntimeApproval(state(), sessionId, processId);
  // The open approval found for this session and process is the one just stored.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, stored.id);
  // While the approval is open, only RequiresAction is taken from the agent; Running or an ended
  // turn is refused and the run keeps waiting.
  EXPECT_EQ(outcome(apply(stateObservation(RequiresAction))), "ok");
  EXPECT_EQ(outcome(apply(stateObservation(Running))), "RuntimeObservationNotAuthorized");
  EXPECT_EQ(outcome(apply(stateObservation(Idle, "end_turn"))), "RuntimeObservationNotAuthorized");
  EXPECT_EQ(run().state, RunState::WaitingForApproval);
  // Reloading checks that the stored approval passes the store's load checks.
  ASSERT_TRUE(reload()) << "the stored approval is refused on load";
}

// FileMutation needs filesystemWrite, ExternalMutation needs externalMutation, and process
// execution, network access and workflow invocation are refused even with both flags set; a
// refusal stores no approval.
TEST_F(ObservationGate, PermissionRequestsTheLaunchPolicyRefusesGetNoApproval) {
  struct Case {
    ApprovalActionKind kind;
    bool filesystemWrite;
    bool externalMutation;
    const char* expected;
  };
  using A = ApprovalActionKind;
  const std::vector<Case> cases = {
      {A::FileMutation, false, true, "RuntimePermissionDenied"},
      {A::ExternalMutation, true, false, "RuntimePermissionDenied"},
      {A::ProcessExecution, true, true, "RuntimePermissionDenied"},
      {A::NetworkAccess, true, true, "RuntimePermissionDenied"},
      {A::WorkflowInvocation, true, true, "RuntimePermissionDenied"},
      {A::FileMutation, true, false, "ok"},
  };
  // Each case uses a new request id, so no case repeats an earlier request.
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(records::enumName(c.kind));
    context.filesystemWrite = c.filesystemWrite;
    context.externalMutation = c.externalMutation;
    place(Running, RunState::Working);
    EXPECT_EQ(outcome(apply(permission(id++, c.kind))), c.expected);
  }
  // Only the last case was allowed, so exactly one approval exists, targeted at file mutation.
  ASSERT_EQ(state().approvals.size(), 1u);
  EXPECT_EQ(state().approvals[0].normalizedTarget, "acp:file-mutation");
}

// An approval is open for a session and process while it is undecided or decided but not yet
// delivered; one without a runtime delivery, one for another session or process, or one already
// delivered never counts.
TEST(OpenRuntimeApproval, IsOpenUntilTheDecisionIsDelivered) {
  const auto approval = [](std::string id, std::string session, std::string process, ApprovalDecision decision,
                           RuntimeDeliveryState delivery) {
    Approval a;
    a.id = std::move(id);
    a.decision = decision;
    a.runtimeDelivery = RuntimeDelivery{std::move(session), std::move(process), std::string(64, 'c'), delivery, {}};
    return a;
  };
  using D = ApprovalDecision;
  using S = RuntimeDeliveryState;
  // An in-memory state with no real store behind it; only the approvals vector is used.
  testing::FaultyIo io;
  DurableState state(io);
  Approval unbound;
  unbound.id = "no-delivery";
  state.approvals = {
      unbound,
      approval("other-session", "s2", "p1", D::Pending, S::AwaitingDecision),
      approval("other-process", "s1", "p2", D::Pending, S::AwaitingDecision),
      approval("delivered", "s1", "p1", D::Approved, S::Delivered),
      approval("awaiting delivery", "s1", "p1", D::Approved, S::PendingDelivery),
      approval("undecided", "s1", "p1", D::Pending, S::AwaitingDecision),
  };
  auto open = findOpenRuntimeApproval(state, "s1", "p1");
  ASSERT_TRUE(open);
  // With both an undecided and an awaiting-delivery approval open, the one returned is "awaiting
  // delivery".
  EXPECT_EQ(open->id, "awaiting delivery");
  // Removes "awaiting delivery" (index 4), leaving "undecided" as the only open one.
  state.approvals.erase(state.approvals.begin() + 4);
  EXPECT_EQ(findOpenRuntimeApproval(state, "s1", "p1")->id, "undecided");
  // Removing "undecided" leaves only closed or foreign approvals, so nothing is open.
  state.approvals.pop_back();
  EXPECT_FALSE(findOpenRuntimeApproval(state, "s1", "p1"));
  // Process ids match exactly; "p" does not match "p1".
  EXPECT_FALSE(findOpenRuntimeApproval(state, "s1", "p"));
}

// The pump over a real agent process: a shell script that copies what the
// daemon writes to it into a file.
class Pump : public ObservationGate {
 public:
  // The entry mirrors the fixture's context; its client is a shell script that copies everything
  // the daemon writes into `written`, so tests can read the agent's replies.
  Pump() {
    entry.io = &io;
    entry.client = testing::spawnShellAgent(io, "cat > '" + written.string() + "'");
    entry.taskId = taskId;
    entry.session.runId = runId;
    entry.session.runGeneration = 1;
    entry.session.runtimeSessionId = sessionId;
    entry.session.processInstanceId = processId;
    entry.backendId = std::string(kBackend);
    entry.policyDigest = context.policyDigest;
    entry.policy.filesystemWrite = false;
    entry.policy.externalMutation = true;
    entry.launchDigest = context.launchDigest;
    entry.negotiatedProtocolVersion = 1;
    entry.terminalMode = TerminalMode::AgentReported;
    entry.boundBackendSessionId = std::string(kAgentSession);
    // Registered in Running so observations can be queued on it.
    EXPECT_TRUE(registerClientSession(*entry.client, kAgentSession, Running));
  }

  // Ends the agent script before removing its output file.
  ~Pump() override {
    if (entry.client) (void)terminateProcessClient(*entry.client);
    std::filesystem::remove(written);
  }

  // The single session registered by the constructor.
  ClientSession& clientSession() { return entry.client->sessions[0]; }

  // Appends through the client's own queue, so the pump sees it as an observation from the agent;
  // ASSERT in a void helper stops only this helper.
  void queue(ObservationBody body) {
    AgentObservation o{std::move(body), 10};
    ASSERT_TRUE(appendObservation(clientSession(), o));
  }

  // The agent's permission request as the inbound reader records it.
  void holdPermissionRequest(std::int64_t id) {
    PermissionRequestRecord record;
    record.requestId = id;
    record.backendSessionId = std::string(kAgentSession);
    record.options = {{"allow", PermissionOptionKind::AllowOnce}, {"reject", PermissionOptionKind::RejectOnce}};
    record.deadlineMs = INT64_MAX;
    entry.client->permissionRequests.push_back(record);
  }

  // What the agent has read so far, once `bytes` of it have arrived.
  std::string agentRead(std::size_t bytes) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(written);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      if (text.size() >= bytes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // "ok:N" gives the number of observations taken; an error gives its name.
  std::string pumped() {
    auto n = pumpProcessClient(entry, state(), scheduler, kNow);
    return n ? "ok:" + std::to_string(*n) : std::string(errorName(n.error()));
  }

  // The pid and the test name keep the output file apart between tests and between concurrent runs
  // of the binary.
  std::filesystem::path written = std::filesystem::path(::testing::TempDir()) /
                                  ("pump_agent_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  PosixIo io;
  Scheduler scheduler;  // holds no slot: the pump's runs have none to settle
  AgentPoolEntry entry;
};

// Without a bound backend session the pump takes nothing and the queue stays as it was.
TEST_F(Pump, AnEntryWithoutABoundSessionPumpsNothing) {
  queue(chunk("hello", 1));
  entry.boundBackendSessionId.reset();
  EXPECT_EQ(pumped(), "ok:0");
  EXPECT_EQ(clientSession().observations.size(), 1u);
}

// A display-only Thought between the chunks is taken but not stored; the queue and its byte count
// drop to zero and a second pump finds nothing.
TEST_F(Pump, DrainsTheQueueInOrder) {
  queue(chunk("hel", 1));
  queue(observation(ObservationKind::Thought));
  queue(chunk("lo", 2));
  queue(stateObservation(Idle, "end_turn"));
  EXPECT_EQ(pumped(), "ok:4");
  EXPECT_TRUE(clientSession().observations.empty());
  EXPECT_EQ(clientSession().queuedBytes, 0u);
  EXPECT_EQ(run().state, RunState::Succeeded);
  ASSERT_EQ(state().runtimeMessages.size(), 1u);
  EXPECT_EQ(state().runtimeMessages[0].text, "hello");
  EXPECT_FALSE(entry.client->lost);
  EXPECT_EQ(pumped(), "ok:0");
}

// The first refused observation ends the agent: the client is marked lost and terminated, the run
// and session become Lost, and the chunk queued after it is never applied.
TEST_F(Pump, ARefusedObservationEndsTheAgentAndLosesTheRun) {
  struct Case {
    const char* name;
    RuntimeSessionState cur;
    ObservationBody body;
    const char* expected;
  };
  ObservationBody fault = observation(ObservationKind::ProtocolFault);
  fault.text = "ignored_unknown_session_update";
  const std::vector<Case> cases = {
      {"available commands before the turn", Ready, observation(ObservationKind::AvailableCommands),
       "RuntimeObservationNotAuthorized"},
      {"protocol fault", Running, fault, "RuntimeProtocolFault"},
  };
  const RuntimeSession savedSession = session();
  const divida::Run savedRun = run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session() = savedSession;
    run() = savedRun;
    (void)terminateProcessClient(*entry.client);
    // This script discards its input, as these cases never read what the agent got.
    entry.client = testing::spawnShellAgent(io, "cat >/dev/null");
    ASSERT_TRUE(registerClientSession(*entry.client, kAgentSession, Running));
    place(c.cur, RunState::Working);
    queue(c.body);
    queue(chunk("never applied", 1));
    EXPECT_EQ(pumped(), c.expected);
    EXPECT_TRUE(entry.client->lost);
    EXPECT_TRUE(entry.client->terminated);
    EXPECT_EQ(run().state, RunState::Lost);
    EXPECT_EQ(run().resultSummary, "ACP runtime process lost");
    EXPECT_EQ(session().state, Lost);
    EXPECT_TRUE(state().runtimeMessages.empty());
  }
}

// A request the launch policy refuses gets no approval; the pump binds and answers it with a
// cancelled outcome and goes on, so the following chunk is applied and the agent stays alive.
TEST_F(Pump, APolicyRefusedPermissionIsCancelledAndTheAgentGoesOn) {
  holdPermissionRequest(7);
  queue(permission(7, ApprovalActionKind::FileMutation));
  queue(chunk("went on", 1));
  EXPECT_EQ(pumped(), "ok:2");
  EXPECT_TRUE(state().approvals.empty());
  EXPECT_FALSE(entry.client->lost);
  EXPECT_TRUE(entry.client->permissionRequests[0].answered);
  EXPECT_TRUE(entry.client->permissionRequests[0].bound);
  const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})";
  // One byte more than the reply for the newline that ends the JSON-RPC message.
  EXPECT_EQ(agentRead(reply.size() + 1), reply + "\n");
  EXPECT_EQ(state().runtimeMessages.size(), 1u);
  EXPECT_EQ(run().state, RunState::Working);
}

// An allowed request is bound to the new approval by its id but left unanswered until the decision
// is delivered.
TEST_F(Pump, AnAllowedPermissionBecomesAnApprovalAndTheRequestWaits) {
  holdPermissionRequest(7);
  queue(permission(7, ApprovalActionKind::ExternalMutation));
  EXPECT_EQ(pumped(), "ok:1");
  ASSERT_EQ(state().approvals.size(), 1u);
  const PermissionRequestRecord& record = entry.client->permissionRequests[0];
  EXPECT_TRUE(record.bound);
  EXPECT_FALSE(record.answered);
  EXPECT_EQ(record.bindingId, state().approvals[0].id);
  EXPECT_EQ(run().state, RunState::WaitingForApproval);
  EXPECT_EQ(session().state, RequiresAction);
}

// Permission requests are refused in Ready; the held request is still answered before the agent is
// ended and the run lost, and no approval is left behind.
TEST_F(Pump, APermissionThatCannotBeAppliedIsCancelledBeforeTheAgentEnds) {
  holdPermissionRequest(7);
  place(Ready, RunState::Working);
  queue(permission(7, ApprovalActionKind::ExternalMutation));
  EXPECT_EQ(pumped(), "RuntimeObservationNotAuthorized");
  EXPECT_TRUE(entry.client->permissionRequests[0].answered);
  EXPECT_TRUE(entry.client->lost);
  EXPECT_EQ(run().state, RunState::Lost);
  EXPECT_TRUE(state().approvals.empty());
}

// A permission observation that cannot be bound (no held record, or no request id) returns its
// error but neither ends the agent nor moves the run.
TEST_F(Pump, BindingFailuresAreReturnedWithoutEndingTheAgent) {
  // No record was held for request 9.
  queue(permission(9, ApprovalActionKind::ExternalMutation));
  EXPECT_EQ(pumped(), "UnknownPermissionRequest");
  EXPECT_FALSE(entry.client->lost);
  EXPECT_EQ(run().state, RunState::Working);

  ObservationBody unnamed = permission(9, ApprovalActionKind::ExternalMutation);
  unnamed.requestIdInteger.reset();
  queue(unnamed);
  EXPECT_EQ(pumped(), "PermissionRequestMissingId");
  EXPECT_FALSE(entry.client->lost);
}

// Pumping from a thread other than the client's owner returns NotProcessOwner and takes nothing
// from the queue.
TEST_F(Pump, OnlyTheOwnerThreadPumps) {
  queue(chunk("hello", 1));
  std::string fromOther;
  std::thread other([&] { fromOther = pumped(); });
  other.join();
  EXPECT_EQ(fromOther, "NotProcessOwner");
  EXPECT_EQ(clientSession().observations.size(), 1u);

  // A bound session id the client does not know is refused as UnknownSession.
  entry.boundBackendSessionId = "unknown-session";
  EXPECT_EQ(pumped(), "UnknownSession");
}

// While a process is taken back from a delegation, the delegation's chunk and permission request
// are taken but not applied; the request is answered cancelled, and only the cancelled turn ending
// reaches the run.
TEST_F(Pump, TakingAProcessBackFromADelegationAnswersAndDropsItsTurn) {
  entry.delegationUnparking = true;
  place(Cancelling, RunState::Cancelling, true);
  holdPermissionRequest(7);
  queue(chunk("the delegation's", 1));
  queue(permission(7, ApprovalActionKind::ExternalMutation));
  queue(stateObservation(Idle, "cancelled"));
  // The count includes the dropped observations: all three were taken.
  EXPECT_EQ(pumped(), "ok:3");
  // The cancelled turn was applied; the rest of the delegation's turn was not.
  EXPECT_EQ(run().state, RunState::Cancelled);
  EXPECT_TRUE(state().runtimeMessages.empty());
  EXPECT_TRUE(state().approvals.empty());
  EXPECT_TRUE(entry.client->permissionRequests[0].answered);
  const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})";
  EXPECT_EQ(agentRead(reply.size() + 1), reply + "\n");

  // The end of the agent's session ends the process; the run keeps its state.
  queue(stateObservation(Closed));
  queue(chunk("after the end", 2));
  // The agent's Closed, normally refused from the agent, here ends the process: one observation is
  // taken, the chunk after it stays, the session becomes Lost and the run keeps Cancelled.
  EXPECT_EQ(pumped(), "ok:1");
  EXPECT_TRUE(entry.client->terminated);
  EXPECT_EQ(session().state, Lost);
  EXPECT_EQ(run().state, RunState::Cancelled);
}

// Losing the process expires the approval's delivery and its decision and marks the session Lost,
// while the run stays waiting for approval.
TEST_F(Pump, LosingTheProcessExpiresDeliveriesButMovesNoRun) {
  holdPermissionRequest(7);
  queue(permission(7, ApprovalActionKind::ExternalMutation));
  ASSERT_EQ(pumped(), "ok:1");
  (void)terminateProcessClient(*entry.client);
  ASSERT_EQ(outcome(losePoolEntryProcess(entry, state(), kNow + 1)), "ok");
  ASSERT_EQ(state().approvals.size(), 1u);
  ASSERT_TRUE(state().approvals[0].runtimeDelivery);
  EXPECT_EQ(state().approvals[0].runtimeDelivery->state, RuntimeDeliveryState::Expired);
  EXPECT_EQ(state().approvals[0].decision, ApprovalDecision::Expired);
  EXPECT_EQ(session().state, Lost);
  EXPECT_EQ(run().state, RunState::WaitingForApproval);
}

}  // namespace
}  // namespace orvex::divida
