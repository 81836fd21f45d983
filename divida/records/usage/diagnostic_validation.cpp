/*
 * Checks the correlation block of an execution diagnostic and compares two diagnostics in two
 * ways: by stream (source id and execution epoch) or by content (kind, severity, source, reason,
 * full correlation and fields). The validator returns InvalidDiagnostic on the first group of
 * rules that fails. The two comparisons are independent predicates with no shared state.
 */
#include "divida/records/usage/diagnostic_validation.h"

#include <optional>
#include <string>

#include "common/sha256.h"
#include "common/uuid.h"

namespace orvex::divida {
namespace {

// An absent id passes. A present one must pass isUuid, so an empty string fails.
bool optionalIdOk(const std::optional<std::string>& text) { return !text || isUuid(*text); }

bool correlationEql(const DiagnosticCorrelation& a, const DiagnosticCorrelation& b) {
  // Every correlation member takes part, so an absent coordinator and a present one make two
  // diagnostics differ.
  return a.runId == b.runId && a.runGeneration == b.runGeneration && a.runtimeSessionId == b.runtimeSessionId &&
         a.processInstanceId == b.processInstanceId && a.coordinatorId == b.coordinatorId &&
         a.executionSourceId == b.executionSourceId && a.executionEpoch == b.executionEpoch &&
         a.executionBindingDigest == b.executionBindingDigest;
}

}  // namespace

Result<void> validateDiagnosticCorrelation(const DiagnosticCorrelation& c) {
  if (!isUuid(c.runId) || !isUuid(c.runtimeSessionId) || !isUuid(c.processInstanceId) || c.runGeneration == 0 ||
      !optionalIdOk(c.coordinatorId)) {
    return fail(Error::InvalidDiagnostic);
  }
  const bool source = c.executionSourceId.has_value();
  // Source, epoch and digest form a set: each presence flag must match the source's. A digest
  // alone, or a source without a digest, fails here.
  if (c.executionEpoch.has_value() != source || c.executionBindingDigest.has_value() != source) {
    return fail(Error::InvalidDiagnostic);
  }
  // Only present members are checked, since the previous step has already made their presence
  // agree.
  if (!optionalIdOk(c.executionSourceId) || !optionalIdOk(c.executionEpoch) ||
      (c.executionBindingDigest && !isLowercaseHexDigest(*c.executionBindingDigest))) {
    return fail(Error::InvalidDiagnostic);
  }
  return {};
}

bool diagnosticStreamEql(const ExecutionDiagnostic& a, const ExecutionDiagnostic& b) {
  // Optional comparison: an absent epoch equals only an absent one, and two present epochs must be
  // equal text.
  return a.sourceId == b.sourceId && a.correlation.executionEpoch == b.correlation.executionEpoch;
}

bool diagnosticContentEql(const ExecutionDiagnostic& a, const ExecutionDiagnostic& b) {
  return a.kind == b.kind && a.severity == b.severity && a.source == b.source && a.reason == b.reason &&
         correlationEql(a.correlation, b.correlation) && a.diagnosticFields == b.diagnosticFields;
}

}  // namespace orvex::divida
