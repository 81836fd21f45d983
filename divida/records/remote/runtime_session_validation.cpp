/*
 * Decides whether one runtime session record may be kept by running a fixed chain of checks. Any
 * broken rule is reported as the single error InvalidRuntimeSession. validSession walks ids,
 * backend texts, protocol range, times, flags and the execution binding in order. It then hands a
 * present capability snapshot to validSnapshot, which compares the snapshot with the session
 * holding it. The small byte helpers serve both.
 */
#include "common/text_checks.h"
#include "divida/records/remote/runtime_session_validation.h"

#include <string_view>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {


// No byte below 0x20 and no 0x7F; bytes of 0x80 and above pass.
bool hasNoControlByte(std::string_view text) {
  for (const char c : text) {
    // The cast to unsigned char keeps bytes of 0x80 and above from comparing as negative where
    // char is signed, so UTF-8 text passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool isEdgeBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only the first and last bytes are examined, so "a b" counts as trimmed and " ab" does not; empty
// is true, but empty backend session ids are rejected earlier.
bool isTrimmed(std::string_view text) {
  return text.empty() || (!isEdgeBlank(text.front()) && !isEdgeBlank(text.back()));
}

bool isAcpProtocolVersion(std::uint8_t version) {
  return version >= kMinAcpProtocolVersion && version <= kMaxAcpProtocolVersion;
}

// Called only when capabilitySnapshot is present. The negotiated version is tested with has_value
// before it is dereferenced, so a snapshot without one fails. The snapshot must then repeat that
// exact version and the session's terminal mode.
bool validSnapshot(const RuntimeSession& s) {
  const CapabilitySnapshot& snapshot = *s.capabilitySnapshot;
  const std::string_view version = snapshot.executableVersion;
  return !version.empty() && version.size() <= kMaxExecutableVersionBytes &&
         snapshot.schemaVersion == kCapabilitySnapshotSchemaVersion && !hasCredentialMarker(version) &&
         s.negotiatedProtocolVersion.has_value() && isAcpProtocolVersion(snapshot.protocolVersion) &&
         snapshot.protocolVersion == *s.negotiatedProtocolVersion && snapshot.terminalMode == s.terminalMode &&
         hasNoControlByte(version);
}

// The rules in order; the first that fails decides.
bool validSession(const RuntimeSession& s) {
  if (!isUuid(s.id) || !isUuid(s.runId) || !isUuid(s.processInstanceId)) return false;
  if (s.backendId.empty() || s.backendId.size() > kMaxBackendIdBytes || s.runGeneration == 0) return false;
  if (hasNul(s.backendId)) return false;
  if (!isLowercaseHexDigest(s.poolKeyDigest)) return false;
  if (s.backendSessionId) {
    const std::string_view text = *s.backendSessionId;
    if (text.empty() || text.size() > kMaxBackendSessionIdBytes || hasCredentialMarker(text) || hasNul(text)) {
      return false;
    }
  }
  if (s.negotiatedProtocolVersion && !isAcpProtocolVersion(*s.negotiatedProtocolVersion)) return false;
  if (s.updatedAtMs < s.createdAtMs) return false;
  if (s.lostAtMs.has_value() != (s.state == RuntimeSessionState::Lost)) return false;
  if (s.cancellationConfirmed && !s.cancellationRequested) return false;

  const int bindingFields = int{s.executionSourceId.has_value()} + int{s.executionEpoch.has_value()} +
                            int{s.executionBindingDigest.has_value()} +
                            int{s.executionWorkspaceAccess.has_value()};
  // The four binding fields come as a set: a count of 0 means unbound and 4 means bound. For
  // example, dropping only the workspace access gives 3, which fails.
  if (bindingFields != 0 && bindingFields != 4) return false;
  if (bindingFields == 0) {
    if (s.executionCursor != 0 || s.executionLastObservationDigest) return false;
  } else {
    if (!isUuid(*s.executionSourceId) || !isUuid(*s.executionEpoch) ||
        !isLowercaseHexDigest(*s.executionBindingDigest)) {
      return false;
    }
    // A bound session pairs cursor and digest: cursor 5 needs a digest, and cursor 0 must have
    // none.
    if (s.executionLastObservationDigest.has_value() != (s.executionCursor > 0)) return false;
    if (s.executionLastObservationDigest && !isLowercaseHexDigest(*s.executionLastObservationDigest)) return false;
  }

  if (s.capabilitySnapshot && !validSnapshot(s)) return false;
  if (s.backendSessionId && (!isTrimmed(*s.backendSessionId) || !hasNoControlByte(*s.backendSessionId))) {
    return false;
  }
  return true;
}

}  // namespace

Result<void> validateRuntimeSession(const RuntimeSession& session) {
  if (!validSession(session)) return fail(Error::InvalidRuntimeSession);
  return {};
}

}  // namespace orvex::divida
