// The coordinating daemon's remote execution methods through the
// dispatcher over a real store, with the test playing the executing side
// by hand-built bindings and observations: bind, attach, the observation
// cursor (applied, replayed, gap, replay mismatch), the turn's end that
// succeeds the run, close, transport loss, and an approval carried to the
// executing side and reported back; then the refusals of each method, none
// of which changes the state.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/testing/dispatch_fixture.h"
#include "divida/base/ids.h"
#include "divida/records/remote/execution_binding.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using testing::canonicalId;

using testing::kProtocol;
// The host, source and epoch ids are shared by every binding and observation the fixture builds,
// so a case that swaps in a different `canonicalId` for any of them is enough to produce a
// mismatch.
const std::string kHost = canonicalId(800);
const std::string kSource = canonicalId(801);
const std::string kEpoch = canonicalId(802);
const std::string kBackendSession = "remote-backend-session-1";

// Run, session and process ids all come from the task number, using different offsets for session
// and process, so task n always names one consistent set of ids.
std::string runOf(std::size_t task) { return testing::submittedRunId(task); }
std::string sessionOf(std::size_t task) { return canonicalId(300 + task); }
std::string processOf(std::size_t task) { return canonicalId(400 + task); }

class RemoteMethodsTest : public testing::DispatchTest {
 protected:
  // Task n submitted for the remote host, with its credential binding
  // linked to sessionOf(n) on that host.
  void submitRemote(std::size_t n) {
    // The submitted task JSON is edited textually. If the local computer member ever goes missing,
    // `find` returns npos and `replace` throws `std::out_of_range`, failing the test before any
    // call is made.
    std::string task = testing::submittedTaskJson(n);
    const std::string local = R"("computer":{"kind":"local"})";
    task.replace(task.find(local), local.size(), R"("computer":{"kind":"remote_host","remote_host_id":")" + kHost + "\"}");
    // The idempotency key is "k" plus the task number, so resubmitting the same task n reuses its
    // key.
    auto submitted = call("task.submit", "{" + std::string(kProtocol) + R"(,"idempotency_key":"k)" + std::to_string(n) +
                                             R"(","task":)" + task + "}");
    ASSERT_EQ(errorCodeOf(submitted), "ok") << last;
    // The credential binding is applied through the dispatcher, not written into state, so it
    // passes the same checks a client would. Its session link is what bind later compares
    // `runtimeSessionId` against.
    CredentialBinding binding = testing::submittedRunBinding(n, sessionOf(n));
    // The execution host must equal `kHost`, which the task now names; the "other host" bind case
    // relies on this field to produce a mismatch.
    binding.dimensions.executionHostId = kHost;
    auto applied = call("credential_binding.apply", "{" + std::string(kProtocol) + R"(,"idempotency_key":"b)" +
                                                        std::to_string(n) + R"(","record":)" +
                                                        records::toJson(binding, records::AbsentKeys::Omitted) + "}");
    ASSERT_EQ(errorCodeOf(applied), "ok") << last;
  }

  // Builds the binding the executing side would send for task n. Each refusal case starts from a
  // fresh copy and changes exactly one field, so every other field must agree with the submitted
  // task and its credential binding.
  ExecutionBinding bindingOf(std::size_t n) {
    ExecutionBinding b;
    b.coordinatorId = state().installationId;
    b.executionSourceId = kSource;
    b.executionEpoch = kEpoch;
    b.executionHostId = kHost;
    b.runId = runOf(n);
    b.runGeneration = 1;
    b.runtimeSessionId = sessionOf(n);
    b.processInstanceId = processOf(n);
    b.backendId = "scripted";
    b.agentDefinitionId = canonicalId(600);
    b.agentDefinitionRevision = 2;
    b.credentialProfileId = canonicalId(500);
    b.credentialProfileRevision = 1;
    // The policy digest comes from the fixture's default, which the coordinator knows; any other
    // 64-character digest is refused as "foreign policy".
    b.policyDigest = context.defaultPolicyDigest;
    b.acpProtocolVersion = 1;
    b.terminalMode = TerminalMode::ZuzaOwned;
    return b;
  }

  // Dereferences the optional digest, so this assumes the unchanged binding always yields one;
  // observation and identity members reuse this value.
  std::string digestOf(std::size_t n) { return *remoteExecutionBindingDigest(bindingOf(n)); }

  // Takes raw JSON text so tests can send bindings that the record writer would not produce, such
  // as an out-of-range protocol version.
  json::Value bindText(const std::string& bindingJson) {
    return call("runtime.remote.bind", "{" + std::string(kProtocol) + R"(,"binding":)" + bindingJson + "}");
  }
  json::Value bind(const ExecutionBinding& b) { return bindText(records::toJson(b, records::AbsentKeys::Omitted)); }

  // The members naming the bound session of task n.
  std::string identity(std::size_t n, const std::string& epoch = kEpoch) {
    return R"("run_id":")" + runOf(n) + R"(","run_generation":1,"runtime_session_id":")" + sessionOf(n) +
           R"(","process_instance_id":")" + processOf(n) + R"(","execution_source_id":")" + kSource +
           R"(","execution_epoch":")" + epoch + R"(","execution_binding_digest":")" + digestOf(n) + "\"";
  }

  // The snapshot agrees with `bindingOf`: protocol version 1 and the same terminal mode. The
  // attach refusals change protocol or terminal mode to show that disagreeing with the binding is
  // a mismatch.
  static CapabilitySnapshot snapshot() {
    CapabilitySnapshot s;
    s.executableVersion = "scripted 1.0";
    s.protocolVersion = 1;
    s.sessions = true;
    s.tools = true;
    s.permissions = true;
    s.terminalMode = TerminalMode::ZuzaOwned;
    return s;
  }

  // The defaults give the attach that succeeds; the other arguments let one refusal case replace
  // the snapshot, backend session or epoch at a time.
  json::Value attach(std::size_t n, const CapabilitySnapshot& s = snapshot(),
                     const std::string& backendSession = kBackendSession, const std::string& epoch = kEpoch) {
    return call("runtime.remote.attach", "{" + std::string(kProtocol) + "," + identity(n, epoch) +
                                             R"(,"backend_session_id":")" + backendSession +
                                             R"(","capability_snapshot":)" +
                                             records::toJson(s, records::AbsentKeys::Omitted) + "}");
  }

  json::Value close(std::size_t n) {
    return call("runtime.remote.close", "{" + std::string(kProtocol) + "," + identity(n) + "}");
  }
  json::Value lose(std::size_t n, const std::string& reason = "transport closed") {
    return call("runtime.remote.lost",
                "{" + std::string(kProtocol) + "," + identity(n) + R"(,"reason":")" + reason + "\"}");
  }

  // Stamps the observation with the same identity as the bound session, so only the sequence and
  // body vary between calls. With sequence 2, for example, `observedAtMs` is 1002, which stays
  // non-negative and differs per sequence.
  RuntimeObservation observation(std::size_t n, std::uint64_t sequence, ObservationBody body) {
    RuntimeObservation o;
    o.sequence = sequence;
    o.sourceId = kSource;
    o.streamEpoch = kEpoch;
    o.coordinatorId = state().installationId;
    o.runId = runOf(n);
    o.runGeneration = 1;
    o.runtimeSessionId = sessionOf(n);
    o.processInstanceId = processOf(n);
    o.executionBindingDigest = digestOf(n);
    o.observedAtMs = 1000 + static_cast<std::int64_t>(sequence);
    o.observation = std::move(body);
    return o;
  }

  // An append to message-1 at revision 1 with non-empty text. The observation refusals show that
  // each of these fields is checked: no mutation, revision 0 and empty text are all refused.
  static ObservationBody message(const std::string& text) {
    ObservationBody b;
    b.kind = ObservationKind::AgentMessage;
    b.backendSessionId = kBackendSession;
    b.stableId = "message-1";
    b.revisionOrOffset = 1;
    b.text = text;
    b.messageMutation = MessageMutationKind::Append;
    return b;
  }
  // A state body has no message fields. The stop reason is optional, and the turn-end cases pass
  // Idle with "end_turn".
  static ObservationBody stateBody(RuntimeSessionState s, std::optional<std::string> stopReason = std::nullopt) {
    ObservationBody b;
    b.kind = ObservationKind::State;
    b.backendSessionId = kBackendSession;
    b.state = s;
    b.stopReason = std::move(stopReason);
    return b;
  }
  // A permission request gives the session an approval that the coordinator stores with a runtime
  // delivery. The request id and 64-character digest only need to be well formed for that.
  static ObservationBody permission() {
    ObservationBody b;
    b.kind = ObservationKind::PermissionRequest;
    b.backendSessionId = kBackendSession;
    b.requestIdInteger = 7;
    b.permissionBindingDigest = std::string(64, 'c');
    b.approvalActionKind = ApprovalActionKind::FileMutation;
    return b;
  }

  // The absent-keys mode lets one test send the same observation with absent members either
  // omitted or written as null.
  json::Value observe(const RuntimeObservation& o, records::AbsentKeys absent = records::AbsentKeys::Omitted) {
    return call("runtime.remote.observe",
                "{" + std::string(kProtocol) + R"(,"event":)" + records::toJson(o, absent) + "}");
  }

  // Task n submitted, bound and attached.
  void boundAndAttached(std::size_t n) {
    submitRemote(n);
    ASSERT_EQ(errorCodeOf(bind(bindingOf(n))), "ok") << last;
    ASSERT_EQ(errorCodeOf(attach(n)), "ok") << last;
  }

  // Dereferences the found index, so it may be used only after bind has created the session;
  // before that, tests check `findIndex` directly instead.
  const RuntimeSession& session(std::size_t n) {
    return state().runtimeSessions[*findIndex<RuntimeSession>(state(), sessionOf(n))];
  }
  const divida::Run& run(std::size_t n) { return state().runs[*findIndex<divida::Run>(state(), runOf(n))]; }
  // Returns the first approval whose runtime delivery is linked to task n's session, as a pointer
  // into state. Tests copy the fields they need and call this again after later calls instead of
  // keeping the pointer.
  const Approval* runtimeApproval(std::size_t n) {
    for (const Approval& a : state().approvals) {
      if (a.runtimeDelivery && a.runtimeDelivery->runtimeSessionLinkId == sessionOf(n)) return &a;
    }
    return nullptr;
  }
  // Every method that changes state appends events, so an unchanged next sequence before and after
  // a call shows that nothing was written.
  std::uint64_t events() { return state().nextEventSequence; }

  // Dereferences the "result" member, so it is used only on answers already asserted "ok".
  static const json::Value& result(const json::Value& response) { return *response.find("result"); }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    // An absent member yields "<absent>", so a failed expectation prints a readable value instead
    // of dereferencing null.
    return member == nullptr ? std::string("<absent>") : std::string(member->asString());
  }
};

TEST_F(RemoteMethodsTest, RelayedRunIsBoundObservedInOrderAndSucceedsAtTheTurnsEnd) {
  submitRemote(1);
  // A successful bind both starts the run and creates the session. The session's pool key is the
  // binding digest, its execution cursor starts at 0, and the scheduler slot is Started.
  const auto bound = bind(bindingOf(1));
  ASSERT_EQ(errorCodeOf(bound), "ok") << last;
  EXPECT_EQ(text(*result(bound).find("run"), "state"), "working");
  EXPECT_EQ(text(*result(bound).find("session"), "state"), "running");
  EXPECT_EQ(text(result(bound), "execution_binding_digest"), digestOf(1));
  EXPECT_EQ(session(1).poolKeyDigest, digestOf(1));
  EXPECT_EQ(session(1).executionCursor, 0U);
  ASSERT_NE(context.scheduler.find(runOf(1)), nullptr);
  EXPECT_EQ(context.scheduler.find(runOf(1))->state, SchedulerSlotState::Started);

  // The same binding again: the stored answer, nothing appended.
  const std::uint64_t before = events();
  // `last` holds the raw text of the latest answer. Comparing it shows that a repeated identical
  // bind returns the stored answer byte for byte.
  const std::string firstAnswer = last;
  ASSERT_EQ(errorCodeOf(bind(bindingOf(1))), "ok") << last;
  EXPECT_EQ(last, firstAnswer);
  EXPECT_EQ(events(), before);

  // Observations need the attached agent session first.
  EXPECT_EQ(errorCodeOf(observe(observation(1, 1, message("hello")))), "remote_execution_unavailable");
  ASSERT_EQ(errorCodeOf(attach(1)), "ok") << last;
  EXPECT_EQ(session(1).backendSessionId, kBackendSession);
  const std::uint64_t afterAttach = events();
  // Attaching again with the same backend session and snapshot succeeds without appending events.
  ASSERT_EQ(errorCodeOf(attach(1)), "ok") << last;
  EXPECT_EQ(events(), afterAttach);

  const RuntimeObservation first = observation(1, 1, message("hello"));
  const auto applied = observe(first);
  ASSERT_EQ(errorCodeOf(applied), "ok") << last;
  // The first observation at sequence 1 is applied: the cursor moves from 0 to 1 and the session
  // remembers that observation's digest so it can recognise a later resend.
  EXPECT_FALSE(result(applied).find("replayed")->asBool());
  EXPECT_EQ(session(1).executionCursor, 1U);
  EXPECT_EQ(session(1).executionLastObservationDigest, runtimeObservationDigest(first));

  // The same observation again, even with its absent keys written as null.
  const std::uint64_t afterFirst = events();
  // The resend is still a replay even though absent keys are written as null, so the comparison
  // treats an absent key and a null one as the same.
  const auto replayed = observe(first, records::AbsentKeys::AsNull);
  ASSERT_EQ(errorCodeOf(replayed), "ok") << last;
  EXPECT_TRUE(result(replayed).find("replayed")->asBool());
  EXPECT_EQ(events(), afterFirst);

  // With the cursor at 1, the next sequence expected is 2; sequence 3 skips it and is refused as a
  // gap. Sequence 1 with different text contradicts the stored digest. Neither refusal moves the
  // cursor.
  EXPECT_EQ(errorCodeOf(observe(observation(1, 3, message("later")))), "execution_observation_gap");
  EXPECT_EQ(errorCodeOf(observe(observation(1, 1, message("changed")))), "execution_observation_replay_mismatch");
  EXPECT_EQ(session(1).executionCursor, 1U);

  // Close is refused while the run goes on.
  EXPECT_EQ(errorCodeOf(close(1)), "runtime_session_busy");

  // The agent ends its turn: the run succeeds through the observation.
  const auto ended = observe(observation(1, 2, stateBody(RuntimeSessionState::Idle, "end_turn")));
  ASSERT_EQ(errorCodeOf(ended), "ok") << last;
  EXPECT_EQ(run(1).state, RunState::Succeeded);
  EXPECT_EQ(text(*result(ended).find("run"), "state"), "succeeded");
  EXPECT_EQ(session(1).executionCursor, 2U);
  EXPECT_EQ(context.scheduler.find(runOf(1))->state, SchedulerSlotState::Finished);

  // With the run finished, close succeeds and leaves the session closing rather than closed.
  const auto closed = close(1);
  ASSERT_EQ(errorCodeOf(closed), "ok") << last;
  EXPECT_EQ(text(*result(closed).find("session"), "state"), "closing");
}

TEST_F(RemoteMethodsTest, TransportLossLosesTheSessionAndTheRunOnce) {
  boundAndAttached(1);
  ASSERT_EQ(errorCodeOf(observe(observation(1, 1, message("hello")))), "ok") << last;

  // Transport loss marks both the session and the running run as lost and finishes the scheduler
  // slot.
  const auto lost = lose(1);
  ASSERT_EQ(errorCodeOf(lost), "ok") << last;
  EXPECT_EQ(text(*result(lost).find("run"), "state"), "lost");
  EXPECT_EQ(text(*result(lost).find("session"), "state"), "lost");
  EXPECT_EQ(run(1).state, RunState::Lost);
  EXPECT_EQ(context.scheduler.find(runOf(1))->state, SchedulerSlotState::Finished);

  // A second report of the same loss repeats the stored answer and writes nothing, so the run is
  // lost only once.
  const std::uint64_t before = events();
  const std::string firstAnswer = last;
  ASSERT_EQ(errorCodeOf(lose(1)), "ok") << last;
  EXPECT_EQ(last, firstAnswer);
  EXPECT_EQ(events(), before);

  // A lost session cannot close; observations of it are refused.
  EXPECT_EQ(errorCodeOf(close(1)), "runtime_session_conflict");
  EXPECT_EQ(errorCodeOf(observe(observation(1, 2, message("late")))), "runtime_failure");
  EXPECT_EQ(session(1).executionCursor, 1U);
}

TEST_F(RemoteMethodsTest, LossOfAFinishedRunLeavesTheRunAsItWas) {
  boundAndAttached(1);
  // The run already succeeded through end_turn, so the later loss changes only the session; a
  // finished run keeps its final state.
  ASSERT_EQ(errorCodeOf(observe(observation(1, 1, stateBody(RuntimeSessionState::Idle, "end_turn")))), "ok") << last;
  ASSERT_EQ(run(1).state, RunState::Succeeded);
  ASSERT_EQ(errorCodeOf(lose(1)), "ok") << last;
  EXPECT_EQ(run(1).state, RunState::Succeeded);
  EXPECT_EQ(session(1).state, RuntimeSessionState::Lost);
}

TEST_F(RemoteMethodsTest, ExecutingSidesLossObservationLosesTheRunAndAdvancesTheCursor) {
  boundAndAttached(1);
  // The loss reported by the executing side has Host origin and Process scope. Unlike
  // `runtime.remote.lost`, it arrives as observation 1, so it also advances the cursor from 0 to
  // 1.
  ObservationBody lost = stateBody(RuntimeSessionState::Lost, "process_exited");
  lost.origin = ObservationOrigin::Host;
  lost.lossScope = LossScope::Process;
  const auto observed = observe(observation(1, 1, lost));
  ASSERT_EQ(errorCodeOf(observed), "ok") << last;
  EXPECT_EQ(run(1).state, RunState::Lost);
  EXPECT_EQ(session(1).state, RuntimeSessionState::Lost);
  EXPECT_EQ(session(1).executionCursor, 1U);
  EXPECT_EQ(context.scheduler.find(runOf(1))->state, SchedulerSlotState::Finished);
}

TEST_F(RemoteMethodsTest, ApprovalTravelsToTheExecutingSideAndIsReportedDelivered) {
  boundAndAttached(1);
  // A permission request moves the session to RequiresAction and the run to WaitingForApproval,
  // and stores an approval carrying a runtime delivery.
  ASSERT_EQ(errorCodeOf(observe(observation(1, 1, permission()))), "ok") << last;
  EXPECT_EQ(session(1).state, RuntimeSessionState::RequiresAction);
  EXPECT_EQ(run(1).state, RunState::WaitingForApproval);
  const Approval* stored = runtimeApproval(1);
  ASSERT_NE(stored, nullptr);
  // The id and request payload digest are copied out because later calls change the stored
  // approval; begin and report must name both.
  const std::string approvalId = stored->id;
  const std::string payloadDigest = stored->runtimeDelivery->requestPayloadBindingDigest;

  // Begin and report name the approval together with the session, process and binding digest, so
  // they can be refused as mismatches if these disagree.
  const std::string members = R"("approval_id":")" + approvalId + R"(","runtime_session_id":")" + sessionOf(1) +
                              R"(","process_instance_id":")" + processOf(1) + R"(","execution_binding_digest":")" +
                              digestOf(1) + "\"";
  const auto begin = [&] {
    return call("runtime.remote.approval.begin", "{" + std::string(kProtocol) + "," + members + "}");
  };
  const auto report = [&](const std::string& outcome, const std::string& digest) {
    return call("runtime.remote.approval.report", "{" + std::string(kProtocol) + "," + members +
                                                      R"(,"request_payload_binding_digest":")" + digest +
                                                      R"(","state":)" + outcome + "}");
  };

  // Undecided: not yet for delivery.
  EXPECT_EQ(errorCodeOf(begin()), "approval_binding_mismatch");
  // The operator's resolve must present the stored nonce, the run generation and the payload
  // digest; once accepted, the delivery is PendingDelivery.
  const auto resolved =
      call("approval.resolve", "{" + std::string(kProtocol) + R"(,"approval_id":")" + approvalId +
                                   R"(","decision":"approved","actor":"operator","nonce":")" + *stored->nonce +
                                   R"(","run_generation":1,"payload_digest":")" + stored->payloadDigest + "\"}");
  ASSERT_EQ(errorCodeOf(resolved), "ok") << last;
  ASSERT_EQ(runtimeApproval(1)->runtimeDelivery->state, RuntimeDeliveryState::PendingDelivery);

  // Begin resumes the turn, putting the session back to running and the run to Working, but the
  // delivery stays pending until the executing side reports it.
  const auto begun = begin();
  ASSERT_EQ(errorCodeOf(begun), "ok") << last;
  EXPECT_EQ(text(*result(begun).find("session"), "state"), "running");
  EXPECT_EQ(run(1).state, RunState::Working);
  EXPECT_EQ(runtimeApproval(1)->runtimeDelivery->state, RuntimeDeliveryState::PendingDelivery);
  // Already running: a second begin finds no waiting turn.
  EXPECT_EQ(errorCodeOf(begin()), "runtime_session_busy");

  // A report is checked against the stored request payload digest, so a wrong digest is refused.
  // The state name is matched exactly, so "Delivered" fails at parameter parsing.
  EXPECT_EQ(errorCodeOf(report(R"("delivered")", std::string(64, 'e'))), "approval_binding_mismatch");
  EXPECT_EQ(errorCodeOf(report(R"("Delivered")", payloadDigest)), "invalid_parameters");
  const auto delivered = report(R"("delivered")", payloadDigest);
  ASSERT_EQ(errorCodeOf(delivered), "ok") << last;
  EXPECT_EQ(runtimeApproval(1)->runtimeDelivery->state, RuntimeDeliveryState::Delivered);
  const std::uint64_t before = events();
  // The state may also be sent as a number. Sending "0" after delivered is answered "ok" and
  // appends nothing, so it repeats the delivered report; a later "failed" contradicts it and is
  // refused.
  ASSERT_EQ(errorCodeOf(report("0", payloadDigest)), "ok") << last;
  EXPECT_EQ(events(), before);
  EXPECT_EQ(errorCodeOf(report(R"("failed")", payloadDigest)), "runtime_failure");

  // The turn goes on and ends: the run succeeds.
  ASSERT_EQ(errorCodeOf(observe(observation(1, 2, stateBody(RuntimeSessionState::Idle, "end_turn")))), "ok") << last;
  EXPECT_EQ(run(1).state, RunState::Succeeded);
}

TEST_F(RemoteMethodsTest, UndecidedApprovalReportedExpiredTakesTheExpiryDecision) {
  boundAndAttached(1);
  ASSERT_EQ(errorCodeOf(observe(observation(1, 1, permission()))), "ok") << last;
  // The approval is copied by value here because only the report follows. No decision is made, so
  // the report itself must settle the approval.
  const Approval stored = *runtimeApproval(1);
  // The state is sent as a number rather than a name. The expectations below show that the report
  // gives the undecided approval an Expired decision, with a fixed runtime actor and an expired
  // delivery.
  const auto reported = call(
      "runtime.remote.approval.report",
      "{" + std::string(kProtocol) + R"(,"approval_id":")" + stored.id + R"(","runtime_session_id":")" + sessionOf(1) +
          R"(","process_instance_id":")" + processOf(1) + R"(","execution_binding_digest":")" + digestOf(1) +
          R"(","request_payload_binding_digest":")" + stored.runtimeDelivery->requestPayloadBindingDigest +
          R"(","state":2})");
  ASSERT_EQ(errorCodeOf(reported), "ok") << last;
  EXPECT_EQ(runtimeApproval(1)->decision, ApprovalDecision::Expired);
  EXPECT_EQ(runtimeApproval(1)->actor, "divida-runtime-approval-expiry");
  EXPECT_EQ(runtimeApproval(1)->runtimeDelivery->state, RuntimeDeliveryState::Expired);
}

TEST_F(RemoteMethodsTest, BindRefusalsChangeNothing) {
  submitRemote(1);
  // Each case changes one field of an otherwise valid binding and names the error code expected,
  // so the loop reports which change gave which code.
  struct Case {
    const char* name;
    std::function<void(ExecutionBinding&)> change;
    std::string code;
  };
  // These codes are grouped by kind. Malformed or foreign identities are invalid_remote_execution.
  // An unknown run is not_found. Fields that disagree with the run or its credential binding are
  // execution_binding_mismatch. Unsupported protocol or empty backend is runtime_failure.
  const std::vector<Case> cases = {
      {"uppercase coordinator", [](ExecutionBinding& b) { b.coordinatorId[0] = 'A'; }, "invalid_remote_execution"},
      {"foreign coordinator", [](ExecutionBinding& b) { b.coordinatorId = canonicalId(77); },
       "invalid_remote_execution"},
      {"foreign policy", [](ExecutionBinding& b) { b.policyDigest = std::string(64, 'e'); },
       "invalid_remote_execution"},
      {"protocol 3", [](ExecutionBinding& b) { b.acpProtocolVersion = 3; }, "runtime_failure"},
      {"unknown run", [](ExecutionBinding& b) { b.runId = canonicalId(78); }, "not_found"},
      {"other generation", [](ExecutionBinding& b) { b.runGeneration = 2; }, "execution_binding_mismatch"},
      {"other host", [](ExecutionBinding& b) { b.executionHostId = canonicalId(79); }, "execution_binding_mismatch"},
      {"other session than the binding's link", [](ExecutionBinding& b) { b.runtimeSessionId = canonicalId(80); },
       "execution_binding_mismatch"},
      {"other agent revision", [](ExecutionBinding& b) { b.agentDefinitionRevision = 3; },
       "execution_binding_mismatch"},
      {"account the binding lacks", [](ExecutionBinding& b) { b.providerAccountIdentifier = "acct"; },
       "execution_binding_mismatch"},
      {"empty backend", [](ExecutionBinding& b) { b.backendId.clear(); }, "runtime_failure"},
  };
  // The event sequence is read once before all cases, so a single comparison afterwards shows that
  // none of the refusals wrote anything.
  const std::uint64_t before = events();
  for (const Case& c : cases) {
    ExecutionBinding b = bindingOf(1);
    c.change(b);
    EXPECT_EQ(errorCodeOf(bind(b)), c.code) << c.name << ": " << last;
  }
  const std::string good = records::toJson(bindingOf(1), records::AbsentKeys::Omitted);
  std::string wide = good;
  // The member text `"acp_protocol_version":1` is exactly 24 characters long, so it is replaced
  // whole. The result, 256, is refused while parameters are parsed, unlike version 3, which parses
  // and fails later as runtime_failure.
  wide.replace(wide.find(R"("acp_protocol_version":1)"), 24, R"("acp_protocol_version":256)");
  EXPECT_EQ(errorCodeOf(bindText(wide)), "invalid_parameters");
  // The protocol members are written out here instead of using `kProtocol`. With minor 2 under
  // major 1, the call is refused before the binding is read.
  EXPECT_EQ(errorCodeOf(call("runtime.remote.bind", R"({"protocol_major":1,"protocol_minor":2,"binding":)" + good +
                                                        "}")),
            "incompatible_protocol");
  EXPECT_EQ(events(), before);
  // The refusals left no session behind and the run is still Queued, as submitted.
  EXPECT_FALSE(findIndex<RuntimeSession>(state(), sessionOf(1)));
  EXPECT_EQ(run(1).state, RunState::Queued);

  // A finished run cannot be bound.
  ASSERT_TRUE(transitionRun(state(), runOf(1), 1, RunState::Cancelled, testing::kDispatchNowMs, "cancelled"));
  EXPECT_EQ(errorCodeOf(bind(bindingOf(1))), "execution_binding_mismatch");
}

// A bind launches its run in three steps (starting, the bound session,
// working); when the last one fails, the run and the session are as they
// were before the bind, and nothing is written.
TEST_F(RemoteMethodsTest, ABindWhoseLastStepFailsLeavesTheStateAsItWas) {
  submitRemote(1);
  // The whole persisted document is compared as text, so any partial write of the run, session or
  // events would show up.
  const auto whole = [&] { return testing::wholeDocument(state()); };
  // Room for the events of the first two steps only.
  const std::uint64_t sequence = std::numeric_limits<std::uint64_t>::max() - 2;
  testing::moveEventSequenceTo(state(), sequence);
  const std::uint64_t version = state().snapshotVersion;
  const std::string before = whole();

  EXPECT_EQ(errorCodeOf(bind(bindingOf(1))), "resource_limit") << last;
  EXPECT_EQ(whole(), before);
  // Both the event sequence and the snapshot version are unchanged, so the first two steps were
  // rolled back rather than kept.
  EXPECT_EQ(state().nextEventSequence, sequence);
  EXPECT_EQ(state().snapshotVersion, version);
  EXPECT_FALSE(findIndex<RuntimeSession>(state(), sessionOf(1)));
  EXPECT_EQ(run(1).state, RunState::Queued);

  // With room for all three, the same bind goes through.
  testing::moveEventSequenceTo(state(), sequence - 1);
  ASSERT_EQ(errorCodeOf(bind(bindingOf(1))), "ok") << last;
  EXPECT_EQ(run(1).state, RunState::Working);
}

TEST_F(RemoteMethodsTest, RebindWithAnyFieldChangedIsAMismatch) {
  submitRemote(1);
  ASSERT_EQ(errorCodeOf(bind(bindingOf(1))), "ok") << last;
  ExecutionBinding other = bindingOf(1);
  // Only workspace access differs. Any change to the binding changes its digest, so a rebind is a
  // mismatch instead of a replay of the stored answer.
  other.workspaceAccess = WorkspaceAccess::ReadOnly;
  EXPECT_EQ(errorCodeOf(bind(other)), "execution_binding_mismatch");
}

TEST_F(RemoteMethodsTest, AttachRefusals) {
  submitRemote(1);
  // Attach needs the bound session, so before bind it is unavailable.
  EXPECT_EQ(errorCodeOf(attach(1)), "remote_execution_unavailable");  // before bind
  ASSERT_EQ(errorCodeOf(bind(bindingOf(1))), "ok") << last;
  const std::uint64_t before = events();

  CapabilitySnapshot protocol2 = snapshot();
  protocol2.protocolVersion = 2;
  CapabilitySnapshot opaque = snapshot();
  opaque.terminalMode = TerminalMode::Opaque;
  CapabilitySnapshot badManifest = snapshot();
  // Each snapshot differs from the valid one in a single field: a manifest at revision 0, a
  // manifest without tools, a digest one character short, or an empty executable version.
  badManifest.orchestrationManifest = ManifestRef{0, std::string(64, 'a')};
  CapabilitySnapshot noTools = snapshot();
  noTools.tools = false;
  noTools.orchestrationManifest = ManifestRef{1, std::string(64, 'a')};
  CapabilitySnapshot shortDigest = snapshot();
  shortDigest.orchestrationManifest = ManifestRef{1, std::string(63, 'a')};
  CapabilitySnapshot emptyVersion = snapshot();
  emptyVersion.executableVersion.clear();

  // Epoch, protocol and terminal mode must agree with the binding and are mismatches. Malformed
  // snapshot fields, and backend session ids with trailing space or 513 characters, are runtime
  // failures.
  EXPECT_EQ(errorCodeOf(attach(1, snapshot(), kBackendSession, canonicalId(90))), "execution_binding_mismatch");
  EXPECT_EQ(errorCodeOf(attach(1, protocol2)), "execution_binding_mismatch");
  EXPECT_EQ(errorCodeOf(attach(1, opaque)), "execution_binding_mismatch");
  EXPECT_EQ(errorCodeOf(attach(1, badManifest)), "runtime_failure");
  EXPECT_EQ(errorCodeOf(attach(1, noTools)), "runtime_failure");
  EXPECT_EQ(errorCodeOf(attach(1, shortDigest)), "runtime_failure");
  EXPECT_EQ(errorCodeOf(attach(1, emptyVersion)), "runtime_failure");
  EXPECT_EQ(errorCodeOf(attach(1, snapshot(), "trailing ")), "runtime_failure");
  EXPECT_EQ(errorCodeOf(attach(1, snapshot(), std::string(513, 'x'))), "runtime_failure");
  EXPECT_EQ(events(), before);
  // No refused attach stored a backend session or appended events.
  EXPECT_FALSE(session(1).backendSessionId);

  ASSERT_EQ(errorCodeOf(attach(1)), "ok") << last;
  // Once a backend session is attached, attaching another one is a conflict, not a replay.
  EXPECT_EQ(errorCodeOf(attach(1, snapshot(), "another-backend-session")), "runtime_session_conflict");
}

TEST_F(RemoteMethodsTest, ObservationRefusalsLeaveTheCursor) {
  boundAndAttached(1);
  struct Case {
    const char* name;
    std::function<void(RuntimeObservation&)> change;
    std::string code;
  };
  // Each case changes one field of the otherwise valid observation 1. The first two cases show
  // that sequence 0 is rejected as invalid before the session is looked up, while a valid sequence
  // for an unknown session is unavailable.
  const std::vector<Case> cases = {
      {"sequence 0 of an unknown session",
       [](RuntimeObservation& o) {
         o.sequence = 0;
         o.runtimeSessionId = canonicalId(91);
       },
       "invalid_remote_execution"},
      {"unknown session", [](RuntimeObservation& o) { o.runtimeSessionId = canonicalId(91); },
       "remote_execution_unavailable"},
      {"negative time", [](RuntimeObservation& o) { o.observedAtMs = -1; }, "invalid_remote_execution"},
      {"message without mutation",
       [](RuntimeObservation& o) { o.observation.messageMutation = MessageMutationKind::None; },
       "invalid_remote_execution"},
      {"message at revision 0", [](RuntimeObservation& o) { o.observation.revisionOrOffset = 0; },
       "invalid_remote_execution"},
      {"empty text", [](RuntimeObservation& o) { o.observation.text = ""; }, "invalid_remote_execution"},
      {"text over the bound", [](RuntimeObservation& o) { o.observation.text = std::string(262'145, 'x'); },
       "invalid_remote_execution"},
      {"message carrying a state", [](RuntimeObservation& o) { o.observation.state = RuntimeSessionState::Idle; },
       "invalid_remote_execution"},
      {"unsafe backend session", [](RuntimeObservation& o) { o.observation.backendSessionId = " lead"; },
       "runtime_failure"},
      {"other backend session", [](RuntimeObservation& o) { o.observation.backendSessionId = "other"; },
       "execution_binding_mismatch"},
      {"new stream epoch", [](RuntimeObservation& o) { o.streamEpoch = canonicalId(92); },
       "execution_binding_mismatch"},
      {"foreign coordinator", [](RuntimeObservation& o) { o.coordinatorId = canonicalId(93); },
       "execution_binding_mismatch"},
      {"other binding digest", [](RuntimeObservation& o) { o.executionBindingDigest = std::string(64, 'f'); },
       "execution_binding_mismatch"},
  };
  const std::uint64_t before = events();
  for (const Case& c : cases) {
    RuntimeObservation o = observation(1, 1, message("hello"));
    c.change(o);
    // The answer is truncated to 200 characters because some cases echo large texts.
    EXPECT_EQ(errorCodeOf(observe(o)), c.code) << c.name << ": " << last.substr(0, 200);
  }
  // All cases used sequence 1 at cursor 0, and none advanced the cursor or wrote events.
  EXPECT_EQ(events(), before);
  EXPECT_EQ(session(1).executionCursor, 0U);

  // The longest text an observation may carry is applied (the message
  // keeps what fits), so the stream goes on past it.
  EXPECT_EQ(errorCodeOf(observe(observation(1, 1, message(std::string(262'144, 'x'))))), "ok") << last.substr(0, 200);
  EXPECT_EQ(session(1).executionCursor, 1U);
  // After the 262144-character text, sequence 2 is accepted, so the cursor reached 1.
  EXPECT_EQ(errorCodeOf(observe(observation(1, 2, message("more")))), "ok") << last.substr(0, 200);
}

TEST_F(RemoteMethodsTest, ObservationDiagnosticsFoldRepeatsAndAChangedResendLeavesNone) {
  boundAndAttached(1);
  // The cursor is 1 before the steps, so a resend of 1 is a replay and sequences 3 and 4 are gaps.
  ASSERT_EQ(errorCodeOf(observe(observation(1, 1, message("hello")))), "ok") << last;
  // Each step: an observation and the code its answer carries.
  struct Step {
    std::uint64_t sequence;
    std::string text;
    std::string code;
  };
  const std::vector<Step> steps = {
      {1, "hello", "ok"},                                       // replayed: one diagnostic at 1
      {1, "hello", "ok"},                                       // the same event again: nothing new
      {3, "gap", "execution_observation_gap"},                  // a gap at 3
      {3, "gap", "execution_observation_gap"},                  // the same event again: nothing new
      {4, "gap", "execution_observation_gap"},                  // folds into the gap record: 3..4
      {1, "changed", "execution_observation_replay_mismatch"},  // 1 is covered by other content: dropped
  };
  for (const Step& step : steps) {
    EXPECT_EQ(errorCodeOf(observe(observation(1, step.sequence, message(step.text)))), step.code)
        << step.sequence << " " << step.text << ": " << last.substr(0, 200);
  }

  // Each record is printed as reason, first..last sequence, occurrence count, and whether it
  // belongs to the execution source or to the installation, so the expected list can be compared
  // as strings.
  const auto listed = call("runtime.diagnostics.list", "{" + std::string(kProtocol) + "}");
  ASSERT_EQ(errorCodeOf(listed), "ok") << last;
  std::vector<std::string> seen;
  for (const json::Value& d : result(listed).find("records")->asArray()) {
    seen.push_back(text(d, "reason") + " " + d.find("first_source_sequence")->numberText() + ".." +
                   d.find("last_source_sequence")->numberText() + " x" + d.find("occurrence_count")->numberText() +
                   (text(d, "source_id") == kSource ? " source" : " installation"));
  }
  // The replay at 1 is recorded once, and the two gap events at 3 and 4 fold into one record with
  // count 2. The replay mismatch adds no record; the other diagnostic is the installation's
  // process start.
  EXPECT_EQ(seen, (std::vector<std::string>{"process_started 1..1 x1 installation",
                                            "observation_replayed 1..1 x1 source",
                                            "observation_gap 3..4 x2 source"}));
  EXPECT_EQ(result(listed).find("coalesced_count")->numberText(), "1");
  EXPECT_EQ(result(listed).find("current_cursor")->numberText(), "3");
}

TEST_F(RemoteMethodsTest, LostRefusals) {
  boundAndAttached(1);
  const std::uint64_t before = events();
  EXPECT_EQ(errorCodeOf(lose(1, "")), "invalid_remote_execution");
  EXPECT_EQ(errorCodeOf(lose(1, std::string(257, 'r'))), "invalid_remote_execution");
  EXPECT_EQ(errorCodeOf(lose(1, "nul\\u0000byte")), "invalid_remote_execution");
  std::string otherProcess = "{" + std::string(kProtocol) + "," + identity(1) + R"(,"reason":"gone"})";
  // The process id is taken to be 36 characters long, so the splice swaps exactly it for another
  // canonical id while every other identity member stays valid.
  otherProcess.replace(otherProcess.find(processOf(1)), 36, canonicalId(94));
  EXPECT_EQ(errorCodeOf(call("runtime.remote.lost", otherProcess)), "execution_binding_mismatch");
  EXPECT_EQ(events(), before);
  // No refused loss wrote events or changed the run, which is still Working after bind.
  EXPECT_EQ(run(1).state, RunState::Working);
}

}  // namespace
}  // namespace orvex::divida
