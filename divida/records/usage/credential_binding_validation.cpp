/*
 * Validates credential binding records and their dimensions, compares dimensions against a run or
 * a credential profile snapshot, and derives the digest used to replay the request that recorded a
 * binding. validateCredentialBinding checks the schema, the ledger state, the ids, the dimensions,
 * the pool selection, the budget decision and the reason code, in that order, and returns the
 * error of the first rule that fails. The report digest hashes the canonical form with the ledger
 * sequence reset to zero, so a binding hashes the same before and after it is stored.
 */
#include "divida/records/usage/credential_binding_validation.h"

#include <optional>

#include "common/json/writer.h"
#include "common/records/canonical_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {

// Only these four ASCII bytes count; validateMetadataText rejects them at either end but allows
// them inside, apart from tab, newline and carriage return, which the control-byte check catches.
bool isSurroundingWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes below 0x20 and the byte 0x7F fail; bytes 0x80 and above pass, so UTF-8 multibyte text is
// not rejected here.
bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Absent text passes; present text must meet every metadata rule, including being non-empty.
Result<void> optionalMetadata(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return {};
  return validateMetadataText(*text, max);
}

// Absent passes; a present id must satisfy isUuid or the result is InvalidUuid.
Result<void> optionalId(const std::optional<std::string>& text) {
  if (text && !isUuid(*text)) return fail(Error::InvalidUuid);
  return {};
}

// Only ASCII letters, digits and the bytes - . : _ are allowed, so a space or any non-ASCII byte
// fails.
bool isReasonCodeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The other workflow fields depend on the definition id. Without it, a revision, run or step is
// InvalidCredentialBinding. With it, the id must be a UUID, the revision must be present and
// nonzero, the run id must be a UUID if present, and the step id must be valid metadata if
// present.
Result<void> validateWorkflowDimensions(const BindingDimensions& d) {
  if (!d.workflowDefinitionId) {
    if (d.workflowDefinitionRevision || d.workflowRunId || d.workflowStepId) {
      return fail(Error::InvalidCredentialBinding);
    }
    return {};
  }
  if (!isUuid(*d.workflowDefinitionId)) return fail(Error::InvalidUuid);
  if (!d.workflowDefinitionRevision || *d.workflowDefinitionRevision == 0) return fail(Error::InvalidCredentialBinding);
  if (auto r = optionalId(d.workflowRunId); !r) return r;
  return optionalMetadata(d.workflowStepId, kMaxWorkflowStepIdBytes);
}

// Amounts need a currency: observedCostMicros=10 with no currency is InvalidBudgetDecision, while
// a currency that is not a code fails earlier as InvalidMetadata.
Result<void> validateBudgetDecision(const BudgetDecision& d) {
  if (d.currency) {
    if (!isCurrencyCode(*d.currency)) return fail(Error::InvalidMetadata);
  } else if (d.observedCostMicros || d.budgetLimitMicros) {
    return fail(Error::InvalidBudgetDecision);
  }
  // Times must be ordered as observed <= evaluated; a validUntil requires observedAt and must not
  // come before it.
  if (d.observedAtMs && d.evaluatedAtMs < *d.observedAtMs) return fail(Error::InvalidBudgetDecision);
  if (d.validUntilMs && (!d.observedAtMs || *d.validUntilMs < *d.observedAtMs)) {
    return fail(Error::InvalidBudgetDecision);
  }
  // Fresh also needs the validity to last until evaluation: with observed 100, valid until 500 and
  // evaluated 200 it passes, but evaluated 600 fails. Unavailable forbids observation times and
  // observed cost, yet leaves budgetLimitMicros and currency free. An enumerator outside the
  // switch leaves consistent false.
  bool consistent = false;
  switch (d.freshness) {
    case BudgetFreshness::Fresh:
      consistent = d.observedAtMs && d.evidenceKind != BudgetEvidence::Unavailable &&
                   (!d.validUntilMs || *d.validUntilMs >= d.evaluatedAtMs) && d.state != BudgetState::Unavailable;
      break;
    case BudgetFreshness::Stale:
      // A stale decision may be past its validity.
      consistent = d.observedAtMs && d.evidenceKind != BudgetEvidence::Unavailable && d.state != BudgetState::Unavailable;
      break;
    case BudgetFreshness::Unavailable:
      consistent = !d.validUntilMs && !d.observedAtMs && !d.observedCostMicros && d.state == BudgetState::Unavailable &&
                   d.evidenceKind == BudgetEvidence::Unavailable;
      break;
  }
  if (!consistent) return fail(Error::InvalidBudgetDecision);
  return {};
}

}  // namespace

// The order fixes which error answers. Length, surrounding whitespace and control bytes give
// InvalidMetadata before the marker check can give SecretMaterialRejected.
Result<void> validateMetadataText(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return fail(Error::InvalidMetadata);
  if (isSurroundingWhitespace(text.front()) || isSurroundingWhitespace(text.back())) return fail(Error::InvalidMetadata);
  if (hasControlByte(text)) return fail(Error::InvalidMetadata);
  if (hasCredentialMarker(text)) return fail(Error::SecretMaterialRejected);
  return {};
}

Result<void> validateZuzaSessionId(std::string_view text) {
  if (!isZuzaSessionId(text)) return fail(Error::InvalidMetadata);
  return {};
}

// Exactly kCurrencyCodeBytes upper-case ASCII letters are allowed, so "usd" fails.
bool isCurrencyCode(std::string_view text) {
  if (text.size() != kCurrencyCodeBytes) return false;
  for (const char c : text) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The required ids are checked first, so a bad roomId gives InvalidUuid even when a revision is
// also zero. At least one of accountAlias or accountIdentifier must be present.
Result<void> validateRecordDimensions(const BindingDimensions& d) {
  for (const std::string* id : {&d.credentialProfileId, &d.agentDefinitionId, &d.roomId, &d.threadId, &d.taskId,
                                &d.runId, &d.workspaceId, &d.executionHostId}) {
    if (!isUuid(*id)) return fail(Error::InvalidUuid);
  }
  if (d.credentialProfileRevision == 0 || d.agentDefinitionRevision == 0 || (!d.accountAlias && !d.accountIdentifier)) {
    return fail(Error::InvalidCredentialBinding);
  }
  if (auto r = optionalMetadata(d.accountAlias, kMaxAccountAliasBytes); !r) return r;
  if (auto r = optionalMetadata(d.accountIdentifier, kMaxAccountIdentifierBytes); !r) return r;
  if (auto r = optionalMetadata(d.region, kMaxRegionBytes); !r) return r;
  if (auto r = optionalMetadata(d.model, kMaxModelBytes); !r) return r;
  if (auto r = validateWorkflowDimensions(d); !r) return r;
  for (const auto* id : {&d.delegationId, &d.parentRunId, &d.runtimeSessionLinkId}) {
    if (auto r = optionalId(*id); !r) return r;
  }
  // The zuza session id is checked last, and its result is the function's result.
  if (d.zuzaSessionId) return validateZuzaSessionId(*d.zuzaSessionId);
  return {};
}

// The execution host must be the run's remote host id for a RemoteHost computer, and
// installationId otherwise. parentRunId and workflowRunId compare as optionals, so both absent
// matches. A dimensions zuza session absent matches any run.
bool bindingDimensionsMatch(const BindingDimensions& d, const Run& run, std::string_view installationId) {
  if (d.runId != run.id || d.taskId != run.taskId || d.workspaceId != run.workspaceId) return false;
  if (d.parentRunId != run.parentRunId || d.workflowRunId != run.workflowRunId) return false;
  if (run.computer.kind == ComputerKind::RemoteHost) {
    if (!run.computer.remoteHostId || *run.computer.remoteHostId != d.executionHostId) return false;
  } else if (d.executionHostId != installationId) {
    return false;
  }
  if (d.zuzaSessionId && (!run.zuzaSessionId || *run.zuzaSessionId != *d.zuzaSessionId)) return false;
  return true;
}

// `stored` demands a nonzero ledgerSequence and its absence demands zero. A pool id and a revision
// must come together, and the revision must be nonzero.
Result<void> validateCredentialBinding(const CredentialBinding& b, bool stored) {
  if (b.schemaVersion != kCredentialBindingSchemaVersion) return fail(Error::UnsupportedSchema);
  if ((b.ledgerSequence != 0) != stored) return fail(Error::InvalidCredentialBinding);
  if (!isUuid(b.id)) return fail(Error::InvalidUuid);
  if (auto r = validateRecordDimensions(b.dimensions); !r) return r;
  if (b.selectedPoolId) {
    if (!isUuid(*b.selectedPoolId)) return fail(Error::InvalidUuid);
    if (!b.selectedPoolRevision || *b.selectedPoolRevision == 0) return fail(Error::InvalidCredentialBinding);
  } else if (b.selectedPoolRevision) {
    return fail(Error::InvalidCredentialBinding);
  }
  if (auto r = validateBudgetDecision(b.budgetDecision); !r) return r;
  // A budget evaluated after the binding resolved is rejected, for example evaluated 200 and
  // resolved 150.
  if (b.budgetDecision.evaluatedAtMs > b.resolvedAtMs) return fail(Error::InvalidCredentialBinding);
  const std::string_view code = b.decisionReasonCode;
  if (code.empty() || code.size() > kMaxDecisionReasonCodeBytes) return fail(Error::InvalidMetadata);
  for (const char c : code) {
    if (!isReasonCodeByte(c)) return fail(Error::InvalidMetadata);
  }
  if (hasCredentialMarker(code)) return fail(Error::SecretMaterialRejected);
  return {};
}

std::string writeCredentialBindingCanonical(const CredentialBinding& binding) {
  std::string out;
  json::Writer w(out);
  records::writeCanonicalRecord(w, binding);
  return out;
}

// The copy keeps the caller's record unchanged, and zeroing the sequence makes a stored binding
// digest as it did when applied.
Result<std::string> credentialBindingReportDigest(const CredentialBinding& binding) {
  CredentialBinding asApplied = binding;
  asApplied.ledgerSequence = 0;
  return sha256Hex(writeCredentialBindingCanonical(asApplied));
}

// Only the profile fields are compared; the snapshot's agentDefinitionRevision is ignored here.
bool bindingMatchesProfileSnapshot(const BindingDimensions& d, const CredentialProfileSnapshot& s) {
  return d.credentialProfileId == s.credentialProfileId && d.credentialProfileRevision == s.credentialProfileRevision &&
         d.accountAlias == s.accountAlias && d.accountIdentifier == s.accountIdentifier &&
         d.providerKind == s.providerKind && d.region == s.region;
}

// Unlike the dimensions match, this also compares agentDefinitionRevision.
bool profileSnapshotsEqual(const CredentialProfileSnapshot& a, const CredentialProfileSnapshot& b) {
  return a.credentialProfileId == b.credentialProfileId && a.agentDefinitionRevision == b.agentDefinitionRevision &&
         a.credentialProfileRevision == b.credentialProfileRevision && a.accountAlias == b.accountAlias &&
         a.accountIdentifier == b.accountIdentifier && a.providerKind == b.providerKind &&
         a.region == b.region;
}

}  // namespace orvex::divida
