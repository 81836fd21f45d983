// The stored JSON forms of runtime sessions, their capability snapshots and
// runtime messages: exact key order, nulls for absent values, the values a
// reader gives to absent keys, and the reader's refusals.
#include "divida/records/remote/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/record_writer.h"
#include "divida/records/testing/record_forms.h"

namespace orvex::divida {
namespace {

using records::toJson;
using testing::defaultedKeys;
using testing::expectPresenceRules;
using testing::expectRoundTrip;
using testing::expectWordTable;
using testing::Keys;
using testing::nullableKeys;
using testing::readStored;
using testing::replacedOnce;

// Two fixed 64-hex-digit values for the digest fields. Keeping them distinct lets the expected
// texts show which field received which, e.g. pool_key_digest gets A and manifest_digest gets B.
constexpr std::string_view kDigestA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kDigestB = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// These tables name a read that succeeds "success".
std::string errorText(const auto& result) { return testing::outcome(result, "success"); }

// Turns on every snapshot flag except supportsClose, plans, usage and multiplexing, which stay
// false so the written form shows both values. schemaVersion is left unset and is still written as
// 1.
CapabilitySnapshot fullSnapshot() {
  CapabilitySnapshot s;
  s.executableVersion = "1.4.2";
  s.protocolVersion = 2;
  s.sessions = true;
  s.supportsResume = true;
  s.structuredMessages = true;
  s.tools = true;
  s.permissions = true;
  s.cancellation = true;
  s.terminalMode = TerminalMode::AgentReported;
  s.credentialScope = CredentialScope::Session;
  s.kiroExtensions = true;
  s.orchestrationManifest = ManifestRef{3, std::string(kDigestB)};
  return s;
}

// Gives every session member a value other than its default, the snapshot included, so each key's
// written value can be told from what a reader would fill in. updatedAtMs and lostAtMs are both
// 500 ms after createdAtMs.
RuntimeSession fullSession() {
  RuntimeSession s;
  s.id = "session-1";
  s.runId = "run-1";
  s.runGeneration = 3;
  s.processInstanceId = "process-1";
  s.adapterKind = AdapterKind::Acp;
  s.backendId = "test-agent";
  s.backendSessionId = "backend-session-7";
  s.poolKeyDigest = std::string(kDigestA);
  s.negotiatedProtocolVersion = 2;
  s.capabilitySnapshot = fullSnapshot();
  s.terminalMode = TerminalMode::AgentReported;
  s.state = RuntimeSessionState::Lost;
  s.cancellationRequested = true;
  s.cancellationConfirmed = true;
  s.createdAtMs = 1700000000000;
  s.updatedAtMs = 1700000000500;
  s.lostAtMs = 1700000000500;
  s.executionSourceId = "source-1";
  s.executionEpoch = "epoch-1";
  s.executionBindingDigest = std::string(kDigestA);
  s.executionWorkspaceAccess = WorkspaceAccess::ReadOnly;
  s.executionCursor = 5;
  s.executionLastObservationDigest = std::string(kDigestB);
  return s;
}

// Aggregate initialisation is positional, so the arguments must follow RuntimeMessage's member
// order, the same order the written keys take. The offset is 2^64 − 1 and the text holds a quote
// and a newline, so both escaping and the full unsigned range show in the output.
RuntimeMessage fullMessage() {
  return RuntimeMessage{"session-1", "run-1", 3, "message-9", MessageObservationKind::AgentMessage,
                        18446744073709551615ULL, "Done: \"ok\"\n", true, 1700000000000, 1700000000900};
}

// Pins the exact bytes. Keys follow field-table order, and the snapshot and its manifest are
// written inline as nested objects. Enumerations appear as words such as "read_only", and flags
// left false, like supports_close, are still written.
TEST(RuntimeSessionRecord, FullSessionWritesEveryKeyInOrder) {
  EXPECT_EQ(
      toJson(fullSession()),
      R"({"id":"session-1","run_id":"run-1","run_generation":3,"process_instance_id":"process-1",)"
      R"("adapter_kind":"acp","backend_id":"test-agent","backend_session_id":"backend-session-7",)"
      R"("pool_key_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("negotiated_protocol_version":2,)"
      R"("capability_snapshot":{"schema_version":1,"executable_version":"1.4.2","protocol_version":2,)"
      R"("sessions":true,"supports_resume":true,"supports_close":false,"structured_messages":true,)"
      R"("plans":false,"tools":true,"permissions":true,"usage":false,"cancellation":true,)"
      R"("terminal_mode":"agent_reported","credential_scope":"session","multiplexing":false,)"
      R"("kiro_extensions":true,"orchestration_manifest":{"manifest_version":3,)"
      R"("manifest_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},)"
      R"("terminal_mode":"agent_reported","state":"lost","cancellation_requested":true,)"
      R"("cancellation_confirmed":true,"created_at_ms":1700000000000,"updated_at_ms":1700000000500,)"
      R"("lost_at_ms":1700000000500,"execution_source_id":"source-1","execution_epoch":"epoch-1",)"
      R"("execution_binding_digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("execution_workspace_access":"read_only","execution_cursor":5,)"
      R"("execution_last_observation_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

// A default-constructed record holds what a reader gives to absent keys;
// the stored form still carries all 23 keys, the absent ones as null.
TEST(RuntimeSessionRecord, DefaultsAreTheReaderDefaults) {
  // Shows which members are optional. Null appears for backend_session_id,
  // negotiated_protocol_version, capability_snapshot, lost_at_ms and the execution identifiers and
  // digests. execution_cursor and both cancellation flags are plain values, written as 0 and
  // false. Each enumeration is written as its first word.
  EXPECT_EQ(toJson(RuntimeSession{}),
            R"({"id":"","run_id":"","run_generation":0,"process_instance_id":"","adapter_kind":"acp",)"
            R"("backend_id":"","backend_session_id":null,"pool_key_digest":"","negotiated_protocol_version":null,)"
            R"("capability_snapshot":null,"terminal_mode":"zuza_owned","state":"starting",)"
            R"("cancellation_requested":false,"cancellation_confirmed":false,"created_at_ms":0,)"
            R"("updated_at_ms":0,"lost_at_ms":null,"execution_source_id":null,"execution_epoch":null,)"
            R"("execution_binding_digest":null,"execution_workspace_access":null,"execution_cursor":0,)"
            R"("execution_last_observation_digest":null})");
  // The default schema_version is written as 1, not 0. orchestration_manifest is the only snapshot
  // key written as null.
  EXPECT_EQ(toJson(CapabilitySnapshot{}),
            R"({"schema_version":1,"executable_version":"","protocol_version":0,"sessions":false,)"
            R"("supports_resume":false,"supports_close":false,"structured_messages":false,"plans":false,)"
            R"("tools":false,"permissions":false,"usage":false,"cancellation":false,"terminal_mode":"zuza_owned",)"
            R"("credential_scope":"process","multiplexing":false,"kiro_extensions":false,)"
            R"("orchestration_manifest":null})");
}

TEST(RuntimeMessageRecord, WritesEveryKeyAndTextsThatAreNotUtf8AsBytes) {
  EXPECT_EQ(toJson(fullMessage()),
            R"({"runtime_session_id":"session-1","run_id":"run-1","run_generation":3,)"
            R"("runtime_message_id":"message-9","observation_kind":"agent_message",)"
            R"("revision_or_offset":18446744073709551615,"text":"Done: \"ok\"\n","finalized":true,)"
            R"("created_at_ms":1700000000000,"updated_at_ms":1700000000900})");

  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so the text is not
  // UTF-8. It is therefore written as an array of byte values: 99, 97, 102 for c, a, f, then 195
  // for 0xC3.
  RuntimeMessage partial = fullMessage();
  partial.text = "caf\xc3";  // a chunk cut inside a character
  partial.finalized = false;
  EXPECT_EQ(toJson(partial),
            R"({"runtime_session_id":"session-1","run_id":"run-1","run_generation":3,)"
            R"("runtime_message_id":"message-9","observation_kind":"agent_message",)"
            R"("revision_or_offset":18446744073709551615,"text":[99,97,102,195],"finalized":false,)"
            R"("created_at_ms":1700000000000,"updated_at_ms":1700000000900})");

  // No message key is nullable, so a default message writes every key and no null.
  // observation_kind takes agent_message, the only word its enumeration has.
  EXPECT_EQ(toJson(RuntimeMessage{}),
            R"({"runtime_session_id":"","run_id":"","run_generation":0,"runtime_message_id":"",)"
            R"("observation_kind":"agent_message","revision_or_offset":0,"text":"","finalized":false,)"
            R"("created_at_ms":0,"updated_at_ms":0})");
}

// The inputs cover four sessions: a full one, a default one with every optional absent, one at the
// numeric limits with non-UTF-8 texts, and one whose snapshot is present but has no manifest.
TEST(RuntimeRecords, WriterReaderWriterIsByteExact) {
  RuntimeSession extremes = fullSession();
  // 2^64 − 1 has no exact double, so any parse through floating point would not give back the same
  // digits.
  extremes.runGeneration = std::numeric_limits<std::uint64_t>::max();
  extremes.backendSessionId = "\xff\xfe";
  // 255 is the top of the 8-bit protocol version. 256 is refused as Overflow in the reader cases
  // below.
  extremes.negotiatedProtocolVersion = std::numeric_limits<std::uint8_t>::max();
  // 0x80 is a continuation byte with no lead byte, so this text must travel as a byte array.
  extremes.capabilitySnapshot->executableVersion = "v\x80";
  extremes.capabilitySnapshot->schemaVersion = std::numeric_limits<std::uint32_t>::max();
  // protocol_version is not a defaulted key, so it is written even when it equals the default of
  // 0.
  extremes.capabilitySnapshot->protocolVersion = 0;
  extremes.capabilitySnapshot->orchestrationManifest->manifestVersion = std::numeric_limits<std::uint32_t>::max();
  // Both int64 ends plus -1 for lostAtMs check that negative and sign-bit timestamps survive.
  extremes.createdAtMs = std::numeric_limits<std::int64_t>::min();
  extremes.updatedAtMs = std::numeric_limits<std::int64_t>::max();
  extremes.lostAtMs = -1;
  extremes.executionCursor = std::numeric_limits<std::uint64_t>::max();
  // An empty epoch is present, not absent: it is written as "" rather than null.
  extremes.executionEpoch = "";

  RuntimeSession noManifest = fullSession();
  noManifest.capabilitySnapshot->orchestrationManifest.reset();

  for (const RuntimeSession& session : {fullSession(), RuntimeSession{}, extremes, noManifest}) {
    expectRoundTrip(session);
  }

  RuntimeMessage message = fullMessage();
  // The explicit length 5 keeps the leading NUL, where a plain literal would end the string. The
  // valid pair 0xC3 0xA9 sits among invalid bytes, so the whole text still goes as bytes.
  message.text = std::string("\x00\x01\xc3\xa9\xff", 5);
  message.runtimeMessageId = "\xed\xa0\x80";  // an encoded surrogate is not UTF-8
  message.createdAtMs = std::numeric_limits<std::int64_t>::min();
  for (const RuntimeMessage& m : {fullMessage(), RuntimeMessage{}, message}) expectRoundTrip(m);
}

// Every nullable key is also defaulted. For sessions the defaulted list adds
// cancellation_requested, cancellation_confirmed and execution_cursor. These are the plain-valued
// members written as false or 0 by default, which may be left out but are not listed as taking
// null.
TEST(RuntimeRecords, OnlyTheseKeysMayBeAbsentOrNull) {
  EXPECT_EQ(defaultedKeys<RuntimeSession>(),
            (Keys{"backend_session_id", "negotiated_protocol_version", "capability_snapshot",
                  "cancellation_requested", "cancellation_confirmed", "lost_at_ms", "execution_source_id",
                  "execution_epoch", "execution_binding_digest", "execution_workspace_access", "execution_cursor",
                  "execution_last_observation_digest"}));
  EXPECT_EQ(nullableKeys<RuntimeSession>(),
            (Keys{"backend_session_id", "negotiated_protocol_version", "capability_snapshot", "lost_at_ms",
                  "execution_source_id", "execution_epoch", "execution_binding_digest",
                  "execution_workspace_access", "execution_last_observation_digest"}));
  EXPECT_EQ(defaultedKeys<CapabilitySnapshot>(), (Keys{"schema_version", "kiro_extensions", "orchestration_manifest"}));
  EXPECT_EQ(nullableKeys<CapabilitySnapshot>(), (Keys{"orchestration_manifest"}));
  // ManifestRef has no defaulted key, which is why a manifest without its digest is refused as
  // MissingField below.
  EXPECT_EQ(defaultedKeys<ManifestRef>(), Keys{});
  EXPECT_EQ(defaultedKeys<RuntimeMessage>(), (Keys{"finalized"}));
  EXPECT_EQ(nullableKeys<RuntimeMessage>(), Keys{});

  expectPresenceRules(fullSession());
  expectPresenceRules(fullSnapshot());
  expectPresenceRules(ManifestRef{3, std::string(kDigestB)});
  expectPresenceRules(fullMessage());
}

// One reader input and its expected outcome. what labels the case in failure output.
struct ReadCase {
  std::string_view what;
  std::string text;
  std::string_view outcome;  // an error name, or "success"
};

// Each case edits one spot of the full session's written text through replacedOnce. The rest stays
// a valid record, so the outcome is due to that edit alone.
TEST(RuntimeSessionRecord, ReaderRefusesWhatTheFormForbids) {
  const std::string full = toJson(fullSession());
  // Enum words match exactly, so a space or capitals are refused. Index 9 is one past Lost at 8.
  // Numbers are checked against the member type: 256 overflows the 8-bit version, -1 the unsigned
  // generation, and 5.5 is not an integer.
  const ReadCase cases[] = {
      {"state word with a space", replacedOnce(full, R"("state":"lost")", R"("state":"requires action")"),
       "InvalidEnumTag"},
      {"state index past the last", replacedOnce(full, R"("state":"lost")", R"("state":9)"), "InvalidEnumTag"},
      {"state twice", replacedOnce(full, R"("state":"lost")", R"("state":"lost","state":"lost")"), "DuplicateField"},
      {"protocol version above 8 bits",
       replacedOnce(full, R"("negotiated_protocol_version":2)", R"("negotiated_protocol_version":256)"), "Overflow"},
      {"negative generation", replacedOnce(full, R"("run_generation":3)", R"("run_generation":-1)"), "Overflow"},
      {"fractional cursor", replacedOnce(full, R"("execution_cursor":5)", R"("execution_cursor":5.5)"),
       "InvalidNumber"},
      {"flag as a string",
       replacedOnce(full, R"("cancellation_requested":true)", R"("cancellation_requested":"true")"),
       "UnexpectedToken"},
      {"credential scope in capitals",
       replacedOnce(full, R"("credential_scope":"session")", R"("credential_scope":"Session")"), "InvalidEnumTag"},
      {"manifest without its digest",
       replacedOnce(full, R"({"manifest_version":3,"manifest_digest":")" + std::string(kDigestB) + R"("})",
                    R"({"manifest_version":3})"),
       "MissingField"},
      {"snapshot without multiplexing", replacedOnce(full, R"("multiplexing":false,)", ""), "MissingField"},
      {"session as an array", "[]", "UnexpectedToken"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(readStored<RuntimeSession>(c.text)), c.outcome) << c.what;
  }
}

TEST(RuntimeSessionRecord, ReaderAcceptsIndexesStringsAndUnknownKeys) {
  const std::string full = toJson(fullSession());
  struct Accepted {
    std::string_view what;
    std::string text;
    RuntimeSession expected;
  };
  RuntimeSession requiresAction = fullSession();
  requiresAction.state = RuntimeSessionState::RequiresAction;
  RuntimeSession unknownScope = fullSession();
  unknownScope.capabilitySnapshot->credentialScope = CredentialScope::Unknown;
  RuntimeSession writable = fullSession();
  writable.executionWorkspaceAccess = WorkspaceAccess::Writable;
  RuntimeSession noManifest = fullSession();
  noManifest.capabilitySnapshot->orchestrationManifest.reset();
  // Index 3 is RequiresAction by declaration order, the string "2" is CredentialScope::Unknown,
  // and 0 is WorkspaceAccess::Writable. Numbers may come as digit strings or as floats with no
  // fraction, such as 5.0e0. Unknown keys are skipped whatever they hold, even when repeated or
  // when they nest a known name like state.
  const Accepted cases[] = {
      {"state by index", replacedOnce(full, R"("state":"lost")", R"("state":3)"), requiresAction},
      {"scope by index string", replacedOnce(full, R"("credential_scope":"session")", R"("credential_scope":"2")"),
       unknownScope},
      {"access by index",
       replacedOnce(full, R"("execution_workspace_access":"read_only")", R"("execution_workspace_access":0)"),
       writable},
      {"generation as text and float form",
       replacedOnce(replacedOnce(full, R"("run_generation":3)", R"("run_generation":"3")"),
                    R"("execution_cursor":5)", R"("execution_cursor":5.0e0)"),
       fullSession()},
      {"unknown keys with any values",
       replacedOnce(full, R"({"id")", R"({"future":{"a":[1,{"b":null}],"state":"x"},"id")"), fullSession()},
      {"unknown key repeated", replacedOnce(full, R"({"id")", R"({"x":1,"x":2,"id")"), fullSession()},
      {"manifest null",
       replacedOnce(full, R"({"manifest_version":3,"manifest_digest":")" + std::string(kDigestB) + R"("})", "null"),
       noManifest},
  };
  for (const auto& c : cases) {
    auto read = readStored<RuntimeSession>(c.text);
    // ASSERT rather than EXPECT, since the next line dereferences the read.
    ASSERT_TRUE(read.has_value()) << c.what << ": " << errorText(read);
    EXPECT_EQ(*read, c.expected) << c.what;
  }
}

TEST(RuntimeMessageRecord, ObservationKindIsAgentMessageOnly) {
  const std::string full = toJson(fullMessage());
  const std::string kind = R"("observation_kind":"agent_message")";
  // MessageObservationKind has one enumerator, so index 0 reads but index 1 is already past the
  // end. The word must match exactly, with an underscore. An empty text reads like any other.
  const ReadCase cases[] = {
      {"its word", full, "success"},
      {"its index", replacedOnce(full, kind, R"("observation_kind":0)"), "success"},
      {"another kind", replacedOnce(full, kind, R"("observation_kind":"thought")"), "InvalidEnumTag"},
      {"hyphenated", replacedOnce(full, kind, R"("observation_kind":"agent-message")"), "InvalidEnumTag"},
      {"the next index", replacedOnce(full, kind, R"("observation_kind":1)"), "InvalidEnumTag"},
      {"finalized as a string", replacedOnce(full, R"("finalized":true)", R"("finalized":"true")"),
       "UnexpectedToken"},
      {"empty text", replacedOnce(full, R"("text":"Done: \"ok\"\n")", R"("text":"")"), "success"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(readStored<RuntimeMessage>(c.text)), c.outcome) << c.what;
  }
}

// Each table lists every enumerator in declaration order with its word. A reader also accepts the
// index, so reordering or inserting enumerators changes what stored indexes mean.
TEST(RuntimeRecordEnumerations, WordsFollowDeclarationOrder) {
  using S = RuntimeSessionState;
  expectWordTable<S>("RuntimeSessionState", {
                                                {S::Starting, "starting"},
                                                {S::Ready, "ready"},
                                                {S::Running, "running"},
                                                {S::RequiresAction, "requires_action"},
                                                {S::Idle, "idle"},
                                                {S::Cancelling, "cancelling"},
                                                {S::Closing, "closing"},
                                                {S::Closed, "closed"},
                                                {S::Lost, "lost"},
                                            });
  expectWordTable<AdapterKind>("AdapterKind", {{AdapterKind::Acp, "acp"},
                                               {AdapterKind::TerminalNative, "terminal_native"}});
  expectWordTable<TerminalMode>("TerminalMode", {
                                                    {TerminalMode::ZuzaOwned, "zuza_owned"},
                                                    {TerminalMode::AgentReported, "agent_reported"},
                                                    {TerminalMode::Opaque, "opaque"},
                                                });
  expectWordTable<WorkspaceAccess>("WorkspaceAccess", {{WorkspaceAccess::Writable, "writable"},
                                                       {WorkspaceAccess::ReadOnly, "read_only"}});
  expectWordTable<CredentialScope>("CredentialScope", {
                                                          {CredentialScope::Process, "process"},
                                                          {CredentialScope::Session, "session"},
                                                          {CredentialScope::Unknown, "unknown"},
                                                      });
  expectWordTable<MessageObservationKind>("MessageObservationKind",
                                          {{MessageObservationKind::AgentMessage, "agent_message"}});
}

}  // namespace
}  // namespace orvex::divida
