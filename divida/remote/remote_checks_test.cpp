// The checks the coordinating side makes before it touches the state: the
// remote view of a bound session (attached, protocol, snapshot, and the
// workspace permissions, with write withheld from a read-only binding
// whatever the policy allows), and the validity rules of a relayed
// observation, kind by kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "divida/remote/remote_intake.h"
#include "divida/remote/remote_session.h"

namespace orvex::divida {
namespace {

// One valid lower-case UUID serves every id field; none of these checks needs the ids to differ.
constexpr std::string_view kId = "00000000-0000-4000-8000-000000000001";

// A Running session with a backend session id, a protocol 1 capability snapshot and lower-case
// digests, which buildRemoteSessionView accepts. Only the workspace access varies between calls.
RuntimeSession attachedSession(WorkspaceAccess access) {
  RuntimeSession s;
  s.id = std::string(kId);
  s.runId = std::string(kId);
  s.runGeneration = 1;
  s.processInstanceId = std::string(kId);
  s.backendId = "scripted";
  s.backendSessionId = "backend-1";
  s.poolKeyDigest = std::string(64, 'a');
  s.negotiatedProtocolVersion = 1;
  CapabilitySnapshot snapshot;
  snapshot.executableVersion = "1";
  snapshot.protocolVersion = 1;
  snapshot.terminalMode = TerminalMode::ZuzaOwned;
  s.capabilitySnapshot = snapshot;
  s.terminalMode = TerminalMode::ZuzaOwned;
  s.state = RuntimeSessionState::Running;
  s.executionSourceId = std::string(kId);
  s.executionEpoch = std::string(kId);
  s.executionBindingDigest = std::string(64, 'a');
  s.executionWorkspaceAccess = access;
  return s;
}

// The view grants write only when the binding is Writable and the policy allows write. Read-only
// bindings still build under a no-write policy.
TEST(RemoteSessionView, WriteFollowsTheBindingAndThePolicy) {
  AgentRuntimeContext context;
  auto writable = buildRemoteSessionView(context, attachedSession(WorkspaceAccess::Writable));
  ASSERT_TRUE(writable);
  EXPECT_TRUE(writable->filesystemWrite);
  EXPECT_EQ(writable->launchDigest, std::string(64, 'a'));

  auto readOnly = buildRemoteSessionView(context, attachedSession(WorkspaceAccess::ReadOnly));
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(readOnly->filesystemWrite);

  // With write forbidden, a Writable binding is refused outright instead of being narrowed to
  // read.
  context.defaultPolicy.filesystemWrite = false;
  EXPECT_EQ(buildRemoteSessionView(context, attachedSession(WorkspaceAccess::Writable)).error(),
            Error::RuntimeWorkspaceWriteDenied);
  EXPECT_TRUE(buildRemoteSessionView(context, attachedSession(WorkspaceAccess::ReadOnly)));
  // Forbidding read refuses even the read-only binding.
  context.defaultPolicy.filesystemRead = false;
  EXPECT_EQ(buildRemoteSessionView(context, attachedSession(WorkspaceAccess::ReadOnly)).error(),
            Error::RuntimeWorkspaceReadDenied);
}

// A session missing its backend session id or its snapshot is not attached. Protocol 3 is
// unsupported, and a manifest with an upper-case digest while tools is set is refused.
TEST(RemoteSessionView, RefusesWhatIsNotAttachedOrNotSupported) {
  const AgentRuntimeContext context;
  RuntimeSession unattached = attachedSession(WorkspaceAccess::Writable);
  unattached.backendSessionId.reset();
  EXPECT_EQ(buildRemoteSessionView(context, unattached).error(), Error::RemoteExecutionNotAttached);
  RuntimeSession noSnapshot = attachedSession(WorkspaceAccess::Writable);
  noSnapshot.capabilitySnapshot.reset();
  EXPECT_EQ(buildRemoteSessionView(context, noSnapshot).error(), Error::RemoteExecutionNotAttached);
  RuntimeSession protocol3 = attachedSession(WorkspaceAccess::Writable);
  protocol3.negotiatedProtocolVersion = 3;
  EXPECT_EQ(buildRemoteSessionView(context, protocol3).error(), Error::UnsupportedAcpVersion);
  RuntimeSession manifest = attachedSession(WorkspaceAccess::Writable);
  manifest.capabilitySnapshot->orchestrationManifest = ManifestRef{1, std::string(64, 'A')};
  manifest.capabilitySnapshot->tools = true;
  EXPECT_EQ(buildRemoteSessionView(context, manifest).error(), Error::InvalidOrchestrationManifest);
}

// An envelope that passes each form check in checkRuntimeObservation: sequence 1, UUID ids,
// generation 1 and a lower-case 64-digit digest.
RuntimeObservation validObservation(ObservationBody body) {
  RuntimeObservation o;
  o.sequence = 1;
  o.sourceId = o.streamEpoch = o.coordinatorId = o.runId = o.runtimeSessionId = o.processInstanceId =
      std::string(kId);
  o.runGeneration = 1;
  o.executionBindingDigest = std::string(64, 'b');
  // The body's backend session id is validated too, so each body gets a plain one here.
  body.backendSessionId = "backend-1";
  o.observation = std::move(body);
  return o;
}

// A permission request carries a binding digest and exactly one request id, here the string form.
ObservationBody permissionBody() {
  ObservationBody b;
  b.kind = ObservationKind::PermissionRequest;
  b.requestIdString = "7";
  b.permissionBindingDigest = std::string(64, 'c');
  return b;
}

// A message needs text, a stable id, a revision or offset of at least 1 and a mutation other than
// None.
ObservationBody messageBody() {
  ObservationBody b;
  b.kind = ObservationKind::AgentMessage;
  b.stableId = "m";
  b.revisionOrOffset = 1;
  b.text = "x";
  b.messageMutation = MessageMutationKind::Append;
  return b;
}

TEST(RemoteObservationValidity, EachKindCarriesWhatItMustAndNothingItMustNot) {
  struct Case {
    const char* name;
    ObservationBody body;
    std::function<void(ObservationBody&)> change;
    bool valid;
  };
  // Thought and state start from a bare kind. Thought falls under the default rules, which forbid
  // a state, request ids, a permission digest and an offset.
  ObservationBody thought;
  thought.kind = ObservationKind::Thought;
  ObservationBody stateKind;
  stateKind.kind = ObservationKind::State;
  const std::vector<Case> cases = {
      {"permission with a text id", permissionBody(), [](ObservationBody&) {}, true},
      {"permission with both ids", permissionBody(), [](ObservationBody& b) { b.requestIdInteger = 7; }, false},
      {"permission without an id", permissionBody(), [](ObservationBody& b) { b.requestIdString.reset(); }, false},
      {"permission with a short digest", permissionBody(),
       [](ObservationBody& b) { b.permissionBindingDigest = std::string(63, 'c'); }, false},
      {"state without a state", stateKind, [](ObservationBody&) {}, false},
      {"state with a state", stateKind, [](ObservationBody& b) { b.state = RuntimeSessionState::Idle; }, true},
      {"thought carrying a state", thought, [](ObservationBody& b) { b.state = RuntimeSessionState::Idle; }, false},
      {"thought carrying an offset", thought, [](ObservationBody& b) { b.revisionOrOffset = 1; }, false},
      {"message", messageBody(), [](ObservationBody&) {}, true},
      {"message without a stable id", messageBody(), [](ObservationBody& b) { b.stableId.reset(); }, false},
      {"message of the largest text", messageBody(), [](ObservationBody& b) { b.text = std::string(262'144, 'x'); },
       true},
      {"message over the largest text", messageBody(),
       [](ObservationBody& b) { b.text = std::string(262'145, 'x'); }, false},
      {"stop reason with a NUL", thought, [](ObservationBody& b) { b.stopReason = std::string("a\0b", 3); }, false},
  };
  // Each case changes its own copy of the body. The test puts the text limit at 262,144 bytes,
  // with 262,145 refused.
  for (const Case& c : cases) {
    ObservationBody body = c.body;
    c.change(body);
    EXPECT_EQ(checkRuntimeObservation(validObservation(body)).has_value(), c.valid) << c.name;
  }
}

// Envelope forms answer before the body. A backend session id with a trailing space gives
// UnsafeBackendSessionId rather than the generic error.
TEST(RemoteObservationValidity, EnvelopeFormsComeFirst) {
  RuntimeObservation zero = validObservation(messageBody());
  zero.sequence = 0;
  EXPECT_EQ(checkRuntimeObservation(zero).error(), Error::InvalidRemoteExecution);
  RuntimeObservation upper = validObservation(messageBody());
  upper.executionBindingDigest = std::string(64, 'B');
  EXPECT_EQ(checkRuntimeObservation(upper).error(), Error::InvalidRemoteExecution);
  RuntimeObservation unsafe = validObservation(messageBody());
  unsafe.observation.backendSessionId = "trailing ";
  EXPECT_EQ(checkRuntimeObservation(unsafe).error(), Error::UnsafeBackendSessionId);
}

}  // namespace
}  // namespace orvex::divida
