/*
 * Checks validateRuntimeSession against a table of cases. Each case builds a fresh record from one
 * of three builders: minimal, initialised with a backend session and matching snapshot, or
 * execution-bound. It applies one small mutation and expects either success or
 * InvalidRuntimeSession. Boundary pairs such as 64/65 backend id bytes and 512/513 backend session
 * bytes pin each limit from both sides.
 */
#include "divida/records/remote/runtime_session_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {
namespace runtime_session_validation_test {

// Five well-formed lowercase UUID texts that differ only in the last digit. The id cases break
// them by upper-casing the first character, dropping the last one or overwriting the hyphen at
// index 8.
constexpr const char* kSessionId = "60000000-0000-4000-8000-000000000001";
constexpr const char* kRunId = "60000000-0000-4000-8000-000000000002";
constexpr const char* kProcessId = "60000000-0000-4000-8000-000000000003";
constexpr const char* kSourceId = "60000000-0000-4000-8000-000000000004";
constexpr const char* kEpoch = "60000000-0000-4000-8000-000000000005";
// Sixty-four lowercase hex digits pass the digest check; the table expects 63 digits, or
// upper-case letters, to fail.
const std::string kDigest(64, '7');

// Turns a result into "ok" or the error's name, so a failing expectation prints which error came
// back rather than a bare boolean.
std::string verdict(const Result<void>& r) { return r ? "ok" : std::string(errorName(r.error())); }

// The smallest record that passes. It has no backend session, protocol, snapshot or execution
// binding, updatedAtMs lies after createdAtMs, and the state is not Lost, so lostAtMs may stay
// empty.
RuntimeSession validSession() {
  RuntimeSession s;
  s.id = kSessionId;
  s.runId = kRunId;
  s.runGeneration = 1;
  s.processInstanceId = kProcessId;
  s.adapterKind = AdapterKind::Acp;
  s.backendId = "backend-a";
  s.poolKeyDigest = kDigest;
  s.terminalMode = TerminalMode::AgentReported;
  s.state = RuntimeSessionState::Running;
  s.createdAtMs = 1000;
  s.updatedAtMs = 2000;
  return s;
}

// A session as an ACP agent leaves it once initialised: a backend session,
// an agreed protocol and a snapshot that agrees with both.
RuntimeSession initialisedSession() {
  RuntimeSession s = validSession();
  s.backendSessionId = "sess-42";
  s.negotiatedProtocolVersion = 1;
  CapabilitySnapshot snapshot;
  snapshot.executableVersion = "agent 1.2.3";
  snapshot.protocolVersion = 1;
  snapshot.terminalMode = TerminalMode::AgentReported;
  s.capabilitySnapshot = snapshot;
  return s;
}

// Bound with all four binding fields but cursor 0 and no observation digest, which is the valid
// state before anything is applied.
RuntimeSession boundSession() {
  RuntimeSession s = validSession();
  s.executionSourceId = kSourceId;
  s.executionEpoch = kEpoch;
  s.executionBindingDigest = kDigest;
  s.executionWorkspaceAccess = WorkspaceAccess::ReadOnly;
  return s;
}

// One table row: base builds the starting record, mutate changes that copy in place, and valid is
// the expected verdict.
struct Case {
  const char* name;
  std::function<RuntimeSession()> base;
  std::function<void(RuntimeSession&)> mutate;
  bool valid;
};

TEST(ValidateRuntimeSession, RecordRules) {
  const std::vector<Case> cases = {
      {"minimal", validSession, [](auto&) {}, true},
      {"initialised", initialisedSession, [](auto&) {}, true},
      {"bound, nothing applied yet", boundSession, [](auto&) {}, true},
      // Ids.
      {"upper-case hex in id", validSession, [](auto& s) { s.id[0] = 'A'; }, false},
      {"short run id", validSession, [](auto& s) { s.runId.pop_back(); }, false},
      {"bad process instance id", validSession, [](auto& s) { s.processInstanceId[8] = '0'; }, false},
      // Backend and generation.
      {"run generation 0", validSession, [](auto& s) { s.runGeneration = 0; }, false},
      {"empty backend id", validSession, [](auto& s) { s.backendId.clear(); }, false},
      {"backend id 64 bytes", validSession, [](auto& s) { s.backendId.assign(64, 'b'); }, true},
      {"backend id 65 bytes", validSession, [](auto& s) { s.backendId.assign(65, 'b'); }, false},
      {"backend id with NUL", validSession, [](auto& s) { s.backendId = std::string("b\0c", 3); }, false},
      {"backend id with other control bytes", validSession, [](auto& s) { s.backendId = "b\tc\x7f"; }, true},
      // Pool key digest.
      {"pool key 63 digits", validSession, [](auto& s) { s.poolKeyDigest.pop_back(); }, false},
      {"pool key upper case", validSession, [](auto& s) { s.poolKeyDigest.assign(64, 'A'); }, false},
      // Backend session id.
      {"backend session empty", initialisedSession, [](auto& s) { s.backendSessionId = ""; }, false},
      {"backend session 512 bytes", initialisedSession, [](auto& s) { s.backendSessionId = std::string(512, 's'); },
       true},
      {"backend session 513 bytes", initialisedSession, [](auto& s) { s.backendSessionId = std::string(513, 's'); },
       false},
      {"backend session with a marker", initialisedSession, [](auto& s) { s.backendSessionId = "x-SK-1"; }, false},
      {"backend session with NUL", initialisedSession,
       [](auto& s) { s.backendSessionId = std::string("a\0b", 3); }, false},
      {"backend session with inner space", initialisedSession, [](auto& s) { s.backendSessionId = "a b"; }, true},
      {"backend session with leading space", initialisedSession, [](auto& s) { s.backendSessionId = " ab"; },
       false},
      {"backend session with trailing LF", initialisedSession, [](auto& s) { s.backendSessionId = "ab\n"; }, false},
      {"backend session with inner tab", initialisedSession, [](auto& s) { s.backendSessionId = "a\tb"; }, false},
      {"backend session with DEL", initialisedSession, [](auto& s) { s.backendSessionId = "a\x7f"; }, false},
      {"backend session with UTF-8", initialisedSession, [](auto& s) { s.backendSessionId = "s\xc3\xa9" "ance"; },
       true},
      // Protocol version.
      {"protocol 2 throughout", initialisedSession,
       [](auto& s) {
         // Both versions move together, because the snapshot must repeat the negotiated version
         // exactly.
         s.negotiatedProtocolVersion = 2;
         s.capabilitySnapshot->protocolVersion = 2;
       },
       true},
      {"protocol 3 without snapshot", validSession, [](auto& s) { s.negotiatedProtocolVersion = 3; }, false},
      {"protocol 0 without snapshot", validSession, [](auto& s) { s.negotiatedProtocolVersion = 0; }, false},
      // Times and states.
      {"updated equal to created", validSession, [](auto& s) { s.updatedAtMs = s.createdAtMs; }, true},
      {"updated one below created", validSession, [](auto& s) { s.updatedAtMs = s.createdAtMs - 1; }, false},
      {"negative times in order", validSession,
       [](auto& s) {
         // Times are signed and only their order is checked, so negatives in order pass.
         s.createdAtMs = -5;
         s.updatedAtMs = -4;
       },
       true},
      {"lost with its time", validSession,
       [](auto& s) {
         // The Lost state requires lostAtMs to be present.
         s.state = RuntimeSessionState::Lost;
         s.lostAtMs = 2000;
       },
       true},
      {"lost without its time", validSession, [](auto& s) { s.state = RuntimeSessionState::Lost; }, false},
      {"closed with a lost time", validSession,
       [](auto& s) {
         // A lost time with any state other than Lost fails the same rule from the other side.
         s.state = RuntimeSessionState::Closed;
         s.lostAtMs = 2000;
       },
       false},
      {"cancellation requested and confirmed", validSession,
       [](auto& s) {
         // Confirmation is valid only alongside a request.
         s.cancellationRequested = true;
         s.cancellationConfirmed = true;
       },
       true},
      {"confirmed without request", validSession, [](auto& s) { s.cancellationConfirmed = true; }, false},
      // Execution binding.
      {"three of four binding fields", boundSession, [](auto& s) { s.executionWorkspaceAccess.reset(); }, false},
      {"only a source id", validSession, [](auto& s) { s.executionSourceId = kSourceId; }, false},
      {"unbound with cursor 1", validSession, [](auto& s) { s.executionCursor = 1; }, false},
      {"unbound with an observation digest", validSession,
       [](auto& s) { s.executionLastObservationDigest = kDigest; }, false},
      {"bound, cursor 5 with digest", boundSession,
       [](auto& s) {
         // A positive cursor requires an observation digest.
         s.executionCursor = 5;
         s.executionLastObservationDigest = kDigest;
       },
       true},
      {"bound, cursor 5 without digest", boundSession, [](auto& s) { s.executionCursor = 5; }, false},
      {"bound, cursor 0 with digest", boundSession, [](auto& s) { s.executionLastObservationDigest = kDigest; },
       false},
      {"bound, upper-case observation digest", boundSession,
       [](auto& s) {
         // Cursor and digest presence agree here, so only the digest's format check can reject it.
         s.executionCursor = 1;
         s.executionLastObservationDigest = std::string(64, 'F');
       },
       false},
      {"bound, bad source id", boundSession, [](auto& s) { s.executionSourceId = "src"; }, false},
      {"bound, bad epoch", boundSession, [](auto& s) { s.executionEpoch->back() = 'G'; }, false},
      {"bound, short binding digest", boundSession, [](auto& s) { s.executionBindingDigest->pop_back(); }, false},
      // Capability snapshot.
      {"snapshot without negotiated protocol", initialisedSession,
       [](auto& s) { s.negotiatedProtocolVersion.reset(); }, false},
      {"snapshot protocol 2, negotiated 1", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->protocolVersion = 2; }, false},
      {"snapshot protocol 3 on both", initialisedSession,
       [](auto& s) {
         // Snapshot and session agree, but 3 lies outside the ACP range. The negotiated range
         // check rejects it before the snapshot is examined.
         s.capabilitySnapshot->protocolVersion = 3;
         s.negotiatedProtocolVersion = 3;
       },
       false},
      {"snapshot terminal mode differs", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->terminalMode = TerminalMode::Opaque; }, false},
      {"snapshot schema version 2", initialisedSession, [](auto& s) { s.capabilitySnapshot->schemaVersion = 2; },
       false},
      {"empty executable version", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion.clear(); }, false},
      {"executable version 256 bytes", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion.assign(256, 'v'); }, true},
      {"executable version 257 bytes", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion.assign(257, 'v'); }, false},
      {"executable version with a marker", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion = "v1 Token=abc"; }, false},
      {"executable version with LF", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion = "v1\n"; }, false},
      {"executable version with UTF-8", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->executableVersion = "v1 \xe2\x80\x94 beta"; }, true},
      {"manifest does not matter", initialisedSession,
       [](auto& s) { s.capabilitySnapshot->orchestrationManifest = ManifestRef{9, "not a digest"}; }, true},
  };
  // Each case calls its builder anew, so one mutation never leaks into the next. The case name is
  // streamed into any failure message.
  for (const Case& c : cases) {
    RuntimeSession s = c.base();
    c.mutate(s);
    EXPECT_EQ(verdict(validateRuntimeSession(s)), c.valid ? "ok" : "InvalidRuntimeSession") << c.name;
  }
}

}  // namespace runtime_session_validation_test
}  // namespace
}  // namespace orvex::divida
