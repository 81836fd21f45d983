// The consistency checks of the credential binding and usage ledgers: the
// counters, the records in ledger order, the runs they belong to, and the
// replay entries with their report digests.
#include "common/sha256.h"
#include "divida/state/consistency_steps.h"
#include "divida/base/text_screen.h"
#include "divida/records/usage/credential_binding_validation.h"
#include "divida/records/usage/usage_validation.h"

namespace orvex::divida::consistency {
namespace {

// Both counters start at 1, so 0 is never valid. Each ledger must have exactly one replay entry
// per record; for example, two bindings with one idempotency entry fail here.
Result<void> checkCounters(const StateDocument& d) {
  if (d.nextCredentialBindingSequence == 0 || d.nextUsageSequence == 0) return violation();
  if (d.credentialBindingIdempotency.size() != d.credentialBindings.size() ||
      d.usageIdempotency.size() != d.usageRecords.size()) {
    return violation();
  }
  return {};
}

// Binding i, counting from 0, must carry ledgerSequence i + 1 and a unique id. Its run must name
// it back with matching dimensions. For example, the third binding must carry 3.
Result<void> checkBindings(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  for (std::size_t i = 0; i < d.credentialBindings.size(); ++i) {
    const CredentialBinding& b = d.credentialBindings[i];
    if (!validateCredentialBinding(b, true)) return violation();
    if (b.ledgerSequence != i + 1) return violation();
    if (l.credentialBindings.heldBefore(b.id, i)) return violation();
    const Run* run = l.run(b.dimensions.runId);
    if (run == nullptr || run->credentialBindingId != b.id) return violation();
    if (!bindingDimensionsMatch(b.dimensions, *run, d.installationId)) return violation();
  }
  // The next sequence follows the last record; for example, three bindings need 4.
  if (d.nextCredentialBindingSequence != d.credentialBindings.size() + 1) return violation();
  // Checks the reverse direction, which the first loop cannot see: every run naming a binding must
  // find it, with dimensions that match that run.
  for (const Run& run : d.runs) {
    if (!run.credentialBindingId) continue;
    const CredentialBinding* b = l.credentialBinding(*run.credentialBindingId);
    if (b == nullptr || !bindingDimensionsMatch(b->dimensions, run, d.installationId)) return violation();
  }
  return {};
}

// Follows the same ledger order rule as the bindings. Each usage record must also name an existing
// binding whose dimensions equal its own.
Result<void> checkUsageRecords(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  for (std::size_t i = 0; i < d.usageRecords.size(); ++i) {
    const UsageRecord& u = d.usageRecords[i];
    if (!validateUsageRecord(u)) return violation();
    if (u.ledgerSequence != i + 1) return violation();
    if (l.usageRecords.heldBefore(u.id, i)) return violation();
    const CredentialBinding* b = l.credentialBinding(u.credentialBindingId);
    if (b == nullptr || !(u.dimensions == b->dimensions)) return violation();
  }
  if (d.nextUsageSequence != d.usageRecords.size() + 1) return violation();
  return {};
}

// Each replay entry needs a valid key, an existing binding and a lowercase hex digest. No key and
// no binding may appear twice, and the stored digest must equal the one recomputed from the
// binding.
Result<void> checkBindingReports(const LoadLookups& l) {
  const auto& reports = l.doc.credentialBindingIdempotency;
  IdPositions keys;
  IdPositions bindings;
  keys.reserve(reports.size());
  bindings.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const CredentialBindingReport& r = reports[i];
    if (!validateIdempotencyKey(r.key)) return violation();
    const CredentialBinding* b = l.credentialBinding(r.bindingId);
    if (b == nullptr || !isLowercaseHexDigest(r.reportDigest)) return violation();
    // Both added before either verdict, so each list stays complete.
    const bool keyRepeated = keys.addAndCheckEarlier(r.key, i);
    const bool bindingRepeated = bindings.addAndCheckEarlier(r.bindingId, i);
    if (keyRepeated || bindingRepeated) return violation();
    auto digest = credentialBindingReportDigest(*b);
    // A digest that cannot be computed passes its own error on instead of a violation.
    if (!digest) return fail(digest.error());
    if (*digest != r.reportDigest) return violation();
  }
  return {};
}

// Checked as for the bindings, plus one more rule: the usage record id derived from the key and
// the record's fact must be the record's own id, which ties each entry to the record it made.
Result<void> checkUsageReports(const LoadLookups& l) {
  const auto& reports = l.doc.usageIdempotency;
  IdPositions keys;
  IdPositions records;
  keys.reserve(reports.size());
  records.reserve(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const UsageReport& r = reports[i];
    if (!validateIdempotencyKey(r.key)) return violation();
    const UsageRecord* u = l.usageRecord(r.usageRecordId);
    if (u == nullptr || !isLowercaseHexDigest(r.reportDigest)) return violation();
    const bool keyRepeated = keys.addAndCheckEarlier(r.key, i);
    const bool recordRepeated = records.addAndCheckEarlier(r.usageRecordId, i);
    if (keyRepeated || recordRepeated) return violation();
    const UsageFact fact = usageFactOfRecord(*u);
    auto digest = usageReportDigest(fact);
    if (!digest) return fail(digest.error());
    if (*digest != r.reportDigest) return violation();
    // A record id that does not come from this entry's key fails even when the digest matches.
    if (deriveUsageRecordId(r.key, fact) != u->id) return violation();
  }
  return {};
}

}  // namespace

// The five checks run in this order and stop at the first failure; this order decides which check
// names a document with several faults.
Result<void> checkLedgers(const LoadLookups& l) {
  if (auto r = checkCounters(l.doc); !r) return r;
  if (auto r = checkBindings(l); !r) return r;
  if (auto r = checkUsageRecords(l); !r) return r;
  if (auto r = checkBindingReports(l); !r) return r;
  return checkUsageReports(l);
}

}  // namespace orvex::divida::consistency
