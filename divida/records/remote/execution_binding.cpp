/*
 * Computes the digest that names a remote execution binding and checks a stored runtime session
 * against the identity a remote method gives. remoteExecutionBindingDigest first checks every text
 * for length and NUL, then checks the numbers and protocol version. Only when all checks pass does
 * it feed a domain text and each field, in one fixed order, into SHA-256 and return lowercase hex.
 * matchBoundSession checks the identity's forms before comparing it field by field with the
 * session. Its session digest check covers both the binding digest and the pool key digest.
 */
#include "divida/records/remote/execution_binding.h"

#include <array>

#include "common/sha256.h"
#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/records/remote/runtime_session_validation.h"

namespace orvex::divida {

namespace {

// Hashed ahead of every field, so changing this text changes every digest both daemons compute.
constexpr std::string_view kBindingDigestDomain = "divida-remote-execution-binding-v1";
constexpr std::size_t kMaxBindingText = 256;

bool fitsText(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max && !hasNul(text); }

void feedU64(Sha256& hash, std::uint64_t value) {
  std::array<char, 8> bytes{};
  // Byte i holds bits 8i to 8i+7, least significant first: 258 becomes 02 01 00 00 00 00 00 00.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  hash.update(std::string_view(bytes.data(), bytes.size()));
}

void feedByte(Sha256& hash, std::uint8_t value) {
  const char byte = static_cast<char>(value);
  hash.update(std::string_view(&byte, 1));
}

}  // namespace

Result<std::string> remoteExecutionBindingDigest(const ExecutionBinding& b) {
  const std::string_view texts[] = {b.coordinatorId,    b.executionSourceId, b.executionEpoch, b.executionHostId,
                                    b.runId,            b.runtimeSessionId,  b.processInstanceId};
  // All text checks run before the number checks, so a binding with both kinds of fault reports
  // InvalidRuntimeValue.
  for (std::string_view text : texts) {
    if (!fitsText(text, kMaxBindingText)) return fail(Error::InvalidRuntimeValue);
  }
  // The account is checked only when present; a present but empty account fails while an absent
  // one passes.
  if (!fitsText(b.backendId, kMaxBackendIdBytes) || !fitsText(b.agentDefinitionId, kMaxBindingText) ||
      !fitsText(b.credentialProfileId, kMaxBindingText) ||
      (b.providerAccountIdentifier && !fitsText(*b.providerAccountIdentifier, kMaxBindingText)) ||
      !fitsText(b.policyDigest, kMaxBindingText)) {
    return fail(Error::InvalidRuntimeValue);
  }
  // Only protocol versions 1 and 2 pass; each generation and revision must be at least 1.
  if (b.runGeneration == 0 || b.agentDefinitionRevision == 0 || b.credentialProfileRevision == 0 ||
      (b.acpProtocolVersion != 1 && b.acpProtocolVersion != 2)) {
    return fail(Error::InvalidRemoteExecutionBinding);
  }

  Sha256 hash;
  hash.update(kBindingDigestDomain);
  hash.update(b.coordinatorId);
  hash.update(b.executionSourceId);
  hash.update(b.executionEpoch);
  hash.update(b.executionHostId);
  hash.update(b.runId);
  feedU64(hash, b.runGeneration);
  hash.update(b.runtimeSessionId);
  hash.update(b.processInstanceId);
  hash.update(b.backendId);
  feedByte(hash, b.acpProtocolVersion);
  feedByte(hash, static_cast<std::uint8_t>(b.terminalMode));
  hash.update(b.agentDefinitionId);
  feedU64(hash, b.agentDefinitionRevision);
  hash.update(b.credentialProfileId);
  feedU64(hash, b.credentialProfileRevision);
  // A presence byte (1 or 0) precedes the account, so absent and present accounts hash different
  // bytes even before any account text.
  if (b.providerAccountIdentifier) {
    feedByte(hash, 1);
    hash.update(*b.providerAccountIdentifier);
  } else {
    feedByte(hash, 0);
  }
  hash.update(b.policyDigest);
  feedByte(hash, static_cast<std::uint8_t>(b.workspaceAccess));
  return hexLower(hash.finish());
}

Result<void> matchBoundSession(const RuntimeSession& session, const BoundSessionIdentity& id) {
  if (!isUuid(id.runId) || !isUuid(id.runtimeSessionId) || !isUuid(id.processInstanceId) ||
      !isUuid(id.executionSourceId) || !isUuid(id.executionEpoch) || !isDigestHex(id.executionBindingDigest) ||
      id.runGeneration == 0) {
    return fail(Error::InvalidRemoteExecution);
  }
  // An empty optional session field compares unequal to any value, so a locally launched session
  // without binding fields fails with ExecutionBindingMismatch. The session's poolKeyDigest must
  // also equal the binding digest.
  const bool same = session.runId == id.runId && session.runGeneration == id.runGeneration &&
                    session.id == id.runtimeSessionId && session.processInstanceId == id.processInstanceId &&
                    session.executionSourceId == id.executionSourceId &&
                    session.executionEpoch == id.executionEpoch &&
                    session.executionBindingDigest == id.executionBindingDigest &&
                    session.poolKeyDigest == id.executionBindingDigest;
  if (!same) return fail(Error::ExecutionBindingMismatch);
  return {};
}

}  // namespace orvex::divida
