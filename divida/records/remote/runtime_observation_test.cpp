// Runtime observations: the full and canonical forms, the digest over the
// canonical form, the reading rules of envelope and body, and the
// subscription id text rule.
#include "divida/records/remote/runtime_observation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/record_writer.h"
#include "common/testing/python_oracle.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using testing::expectReaderDepartures;
using testing::expectRoundTrip;
using testing::expectWordTable;
using testing::outcome;
using testing::readStored;
using testing::replacedOnce;

// Fixed 64-hex-digit value used for both the binding digest and the permission binding digest.
constexpr std::string_view kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One fixed envelope whose values match kEnvelopeText byte for byte. Expected texts can then be
// written as that prefix plus a body.
RuntimeObservation envelope(ObservationBody body) {
  RuntimeObservation o;
  o.sequence = 7;
  o.sourceId = "5f0c2a4e-8d1b-4c3a-9e7f-0a1b2c3d4e5f";
  o.streamEpoch = "6a1d3b5f-9e2c-4d4b-8f80-1b2c3d4e5f60";
  o.coordinatorId = "7b2e4c60-af3d-4e5c-9091-2c3d4e5f6071";
  o.runId = "8c3f5d71-b04e-4f6d-a1a2-3d4e5f607182";
  o.runGeneration = 2;
  o.runtimeSessionId = "9d406e82-c15f-4071-b2b3-4e5f60718293";
  o.processInstanceId = "ae517f93-d260-4182-83c4-5f60718293a4";
  o.executionBindingDigest = std::string(kDigest);
  o.observedAtMs = 1700000000123;
  o.observation = std::move(body);
  return o;
}

// Only the two required body keys are set. Every optional stays absent and each enumeration keeps
// its default.
ObservationBody bareBody() {
  ObservationBody b;
  b.kind = ObservationKind::Thought;
  b.backendSessionId = "backend-1";
  return b;
}

// Every body member gets a non-default value, so the full and canonical forms coincide.
ObservationBody fullBody() {
  ObservationBody b;
  b.kind = ObservationKind::PermissionRequest;
  b.backendSessionId = "backend-1";
  b.stableId = "item-3";
  b.revisionOrOffset = 4;
  b.text = "may I \"write\"?";
  b.state = RuntimeSessionState::RequiresAction;
  b.stopReason = "end_turn";
  b.requestIdInteger = -12;
  b.requestIdString = "req-1";
  b.messageMutation = MessageMutationKind::Upsert;
  b.permissionBindingDigest = std::string(kDigest);
  b.approvalActionKind = ApprovalActionKind::ProcessExecution;
  b.lossScope = LossScope::Process;
  b.origin = ObservationOrigin::Host;
  return b;
}

// Stops at the observation key, leaving the body and the closing brace to each expected text.
constexpr std::string_view kEnvelopeText =
    R"({"sequence":7,"source_id":"5f0c2a4e-8d1b-4c3a-9e7f-0a1b2c3d4e5f",)"
    R"("stream_epoch":"6a1d3b5f-9e2c-4d4b-8f80-1b2c3d4e5f60","coordinator_id":"7b2e4c60-af3d-4e5c-9091-2c3d4e5f6071",)"
    R"("run_id":"8c3f5d71-b04e-4f6d-a1a2-3d4e5f607182","run_generation":2,)"
    R"("runtime_session_id":"9d406e82-c15f-4071-b2b3-4e5f60718293",)"
    R"("process_instance_id":"ae517f93-d260-4182-83c4-5f60718293a4",)"
    R"("execution_binding_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
    R"("observed_at_ms":1700000000123,"observation":)";

// These tables also fix indexes: kind 7 is PermissionRequest and 14 is one past ProtocolFault, as
// the refusal cases rely on.
TEST(RuntimeObservation, EnumerationWords) {
  using K = ObservationKind;
  expectWordTable<K>("ObservationKind", {{K::SessionReady, "session_ready"},
                                         {K::UserMessageAck, "user_message_ack"},
                                         {K::AgentMessage, "agent_message"},
                                         {K::Thought, "thought"},
                                         {K::Plan, "plan"},
                                         {K::ToolCall, "tool_call"},
                                         {K::ToolCallUpdate, "tool_call_update"},
                                         {K::PermissionRequest, "permission_request"},
                                         {K::State, "state"},
                                         {K::Usage, "usage"},
                                         {K::DisplayTerminal, "display_terminal"},
                                         {K::AvailableCommands, "available_commands"},
                                         {K::ConfigurationUpdate, "configuration_update"},
                                         {K::ProtocolFault, "protocol_fault"}});
  using M = MessageMutationKind;
  expectWordTable<M>("MessageMutationKind", {{M::None, "none"}, {M::Append, "append"}, {M::Upsert, "upsert"}});
  expectWordTable<LossScope>("LossScope", {{LossScope::Session, "session"}, {LossScope::Process, "process"}});
  using G = ObservationOrigin;
  expectWordTable<G>("ObservationOrigin", {{G::Backend, "backend"}, {G::Host, "host"}});
}

// The four enumerations appear with their default words, never null.
TEST(RuntimeObservation, FullFormWritesEveryKeyInOrderWithNullForAbsent) {
  std::string out;
  json::Writer w(out);
  writeRuntimeObservation(w, envelope(bareBody()));
  EXPECT_EQ(out, std::string(kEnvelopeText) +
                     R"({"kind":"thought","backend_session_id":"backend-1","stable_id":null,)"
                     R"("revision_or_offset":null,"text":null,"state":null,"stop_reason":null,)"
                     R"("request_id_integer":null,"request_id_string":null,"message_mutation":"none",)"
                     R"("permission_binding_digest":null,"approval_action_kind":"external_mutation",)"
                     R"("loss_scope":"session","origin":"backend"}})");
}

// The canonical text is the full text minus exactly its null keys.
TEST(RuntimeObservation, CanonicalFormLeavesAbsentKeysOutButKeepsTheEnumerations) {
  EXPECT_EQ(canonicalRuntimeObservation(envelope(bareBody())),
            std::string(kEnvelopeText) +
                R"({"kind":"thought","backend_session_id":"backend-1","message_mutation":"none",)"
                R"("approval_action_kind":"external_mutation","loss_scope":"session","origin":"backend"}})");

  // With every member present the two forms are the same text.
  const auto full = envelope(fullBody());
  std::string written;
  json::Writer w(written);
  writeRuntimeObservation(w, full);
  EXPECT_EQ(canonicalRuntimeObservation(full), written);
}

// For the bare body, the reader must turn missing keys into the same empty optionals that null
// gives, or the canonical read would differ.
TEST(RuntimeObservation, BothFormsReadBackToTheSameObservation) {
  for (const auto& body : {bareBody(), fullBody()}) {
    const auto o = envelope(body);
    expectRoundTrip(o);
    auto canonical = readStored<RuntimeObservation>(canonicalRuntimeObservation(o));
    ASSERT_TRUE(canonical) << outcome(canonical);
    EXPECT_EQ(*canonical, o);
  }
  // Texts that are not UTF-8 travel as byte arrays and come back as bytes.
  auto body = fullBody();
  // 0xFF and 0xFE never occur in UTF-8, so this five-byte text is written as a byte array.
  body.text = std::string("\xff\xfe ok", 5);
  expectRoundTrip(envelope(body));
}

// The digest is SHA-256 over the canonical bytes and nothing else: checked
// against Python's hashlib over the same text, and equal whether a sender
// wrote an absent key as null or left it out.
TEST(RuntimeObservation, DigestIsTheCanonicalFormsSha256) {
  const auto o = envelope(bareBody());
  const std::string canonical = canonicalRuntimeObservation(o);
  // The canonical bytes go to Python as hex, so no quoting or encoding step can change what gets
  // hashed.
  const std::string expected = orvex::testing::runPython(
      "import hashlib,sys\nsys.stdout.write(hashlib.sha256(" + std::string("bytes.fromhex('") +
          [&] {
            std::string hex;
            // Iterating as unsigned char keeps bytes above 0x7F from sign-extending, so c >> 4
            // stays in 0..15. For example, '{' (0x7B) becomes "7b".
            for (unsigned char c : canonical) {
              static constexpr char kHex[] = "0123456789abcdef";
              hex += kHex[c >> 4];
              hex += kHex[c & 15];
            }
            return hex;
          }() +
          "')).hexdigest())\n",
      "observation_digest");
  EXPECT_EQ(runtimeObservationDigest(o), expected);

  // Reading both forms back shows the digest depends on the value, not on how absent keys were
  // written.
  std::string nulls;
  json::Writer w(nulls);
  writeRuntimeObservation(w, o);
  auto fromNulls = readStored<RuntimeObservation>(nulls);
  auto fromCanonical = readStored<RuntimeObservation>(canonical);
  ASSERT_TRUE(fromNulls && fromCanonical);
  EXPECT_EQ(runtimeObservationDigest(*fromNulls), runtimeObservationDigest(*fromCanonical));

  // Setting one optional member adds a key to the canonical text, so the digest must change.
  auto changed = o;
  changed.observation.stableId = "x";
  EXPECT_NE(runtimeObservationDigest(changed), runtimeObservationDigest(o));
}

TEST(RuntimeObservation, ReadingRules) {
  // Every envelope key is required, and none may be null.
  const auto full = envelope(fullBody());
  // Going by the body call below, the two lists name keys that may be missing and keys that may be
  // null, and the third value is what such a read yields. Both lists are empty for the envelope.
  expectReaderDepartures(full, {{}, {}, full});

  // Body: kind and backend_session_id required; the optional texts and
  // numbers read null as absent; the four enumerations take their defaults
  // when missing and refuse null.
  ObservationBody defaults = fullBody();
  defaults.stableId.reset();
  defaults.revisionOrOffset.reset();
  defaults.text.reset();
  defaults.state.reset();
  defaults.stopReason.reset();
  defaults.requestIdInteger.reset();
  defaults.requestIdString.reset();
  // Enumerations are not optional, so they go back to their defaults instead of being reset.
  defaults.messageMutation = MessageMutationKind::None;
  defaults.permissionBindingDigest.reset();
  defaults.approvalActionKind = ApprovalActionKind::ExternalMutation;
  defaults.lossScope = LossScope::Session;
  defaults.origin = ObservationOrigin::Backend;
  // message_mutation, approval_action_kind, loss_scope and origin are only in the first list: they
  // may be missing but not null.
  expectReaderDepartures(fullBody(), {{"stable_id", "revision_or_offset", "text", "state", "stop_reason",
                                       "request_id_integer", "request_id_string", "message_mutation",
                                       "permission_binding_digest", "approval_action_kind", "loss_scope", "origin"},
                                      {"stable_id", "revision_or_offset", "text", "state", "stop_reason",
                                       "request_id_integer", "request_id_string", "permission_binding_digest"},
                                      defaults});
}

// outcome is called without a success word here, and a successful read shows as "ok".
TEST(RuntimeObservation, ReaderRefusals) {
  const std::string good = records::toJson(envelope(fullBody()));
  struct Case {
    std::string_view what;
    std::string text;
    std::string_view expected;
  };
  // Kind 7 reads as PermissionRequest. A leading '[' turns the body into an array and is refused,
  // while an unknown key with nested content is skipped.
  const std::vector<Case> cases = {
      {"unknown keys are skipped", replacedOnce(good, R"("origin":"host")", R"("origin":"host","extra":[1,{}])"),
       "ok"},
      {"kind by declaration index", replacedOnce(good, R"("kind":"permission_request")", R"("kind":7)"), "ok"},
      {"unknown kind", replacedOnce(good, R"("kind":"permission_request")", R"("kind":"telepathy")"),
       "InvalidEnumTag"},
      {"kind index past the end", replacedOnce(good, R"("kind":"permission_request")", R"("kind":14)"),
       "InvalidEnumTag"},
      {"repeated body key", replacedOnce(good, R"("origin":"host")", R"("origin":"host","origin":"host")"),
       "DuplicateField"},
      {"repeated envelope key", replacedOnce(good, R"("sequence":7,)", R"("sequence":7,"sequence":7,)"),
       "DuplicateField"},
      {"sequence as a digit string", replacedOnce(good, R"("sequence":7,)", R"("sequence":"7",)"), "ok"},
      {"negative sequence", replacedOnce(good, R"("sequence":7,)", R"("sequence":-7,)"), "Overflow"},
      {"body is not an object", replacedOnce(good, R"("observation":{)", R"("observation":[{)"),
       "UnexpectedToken"},
      {"text of the wrong type", replacedOnce(good, R"("stable_id":"item-3")", R"("stable_id":true)"),
       "UnexpectedToken"},
      {"state by word", replacedOnce(good, R"("state":"requires_action")", R"("state":"lost")"), "ok"},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the case name.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(readStored<RuntimeObservation>(c.text)), c.expected);
  }
}

TEST(RuntimeObservation, SubscriptionIdTexts) {
  const std::string letters128(128, 'a');
  // 128 bytes is the longest accepted and 129 the shortest refused. A space, a slash, a UTF-8
  // letter and an embedded NUL each fall outside the allowed set. The NUL case needs its explicit
  // length of 8, or the string would stop at the NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"event-stream-42", true},
      {"5f0c2a4e-8d1b-4c3a-9e7f-0a1b2c3d4e5f", true},
      {"A.b:c_d-9", true},
      {letters128, true},
      {"", false},
      {letters128 + "a", false},
      {"has space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isSubscriptionIdText(text), expected) << text;
}

}  // namespace
}  // namespace orvex::divida
