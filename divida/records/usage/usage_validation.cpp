/*
 * Checks usage facts and ledger records against the rules of their measurement kind, and derives a
 * report's digest and a record's id from a fact. validateUsageRecord rebuilds the fact behind a
 * record with usageFactOfRecord and runs validateUsageFact on it, so a record must meet every rule
 * a fact does. It then checks the record's delta, whose rules depend on the measurement kind and
 * on whether the source is incremental or cumulative. deriveUsageRecordId uses only the
 * idempotency key, the binding and the source position. usageReportDigest hashes the whole fact.
 */
#include "divida/records/usage/usage_validation.h"

#include <array>
#include <cstdint>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/records/usage/credential_binding_validation.h"

namespace orvex::divida {
namespace {

// Any value that isCurrencyCode rejects is reported as InvalidMetadata.
Result<void> checkCurrency(const std::string& currency) {
  if (!isCurrencyCode(currency)) return fail(Error::InvalidMetadata);
  return {};
}

// The reconciled cost is left out because only the reconciled-billing kind may carry it, so the
// reported kinds need some other amount.
bool hasAmountOtherThanReconciledCost(const UsageAmounts& a) {
  return a.inputTokens || a.outputTokens || a.cacheReadTokens || a.cacheWriteTokens || a.contextUsedTokens ||
         a.contextSizeTokens || a.providerCost || a.estimatedCost;
}

bool hasAnyAmount(const UsageAmounts& a) { return hasAmountOtherThanReconciledCost(a) || a.reconciledCost; }

// Which amounts a fact's observation must and must not hold for its kind.
bool observationFitsKind(MeasurementKind kind, UsageUpdateMode mode, const UsageAmounts& a) {
  // Each kind is checked on its own; a fact can never pass under a kind other than its own.
  switch (kind) {
    case MeasurementKind::ProviderReported:
    case MeasurementKind::AcpReported:
    case MeasurementKind::TranscriptReported:
      // Reported kinds need at least one measured amount and no reconciled cost; an observation
      // holding only reconciledCost fails here.
      return hasAmountOtherThanReconciledCost(a) && !a.reconciledCost;
    case MeasurementKind::ReconciledBilling:
      // Reconciled billing needs a reconciled cost and allows token counts, but no provider or
      // estimated cost.
      return a.reconciledCost && !a.providerCost && !a.estimatedCost;
    case MeasurementKind::UsageUnknown:
      // Unknown usage carries no amounts at all, and only an incremental source may report it.
      return !hasAnyAmount(a) && mode == UsageUpdateMode::Incremental;
  }
  // A kind value that matches no enumerator is rejected.
  return false;
}

// Which amounts a record's delta must not hold for its kind.
bool deltaFitsKind(MeasurementKind kind, const UsageAmounts& delta) {
  switch (kind) {
    case MeasurementKind::ReconciledBilling:
      // A delta, unlike an observation, is never required to hold an amount, so an empty delta
      // passes for every kind.
      return !delta.providerCost && !delta.estimatedCost;
    case MeasurementKind::UsageUnknown:
      return !hasAnyAmount(delta);
    case MeasurementKind::ProviderReported:
    case MeasurementKind::AcpReported:
    case MeasurementKind::TranscriptReported:
      return !delta.reconciledCost;
  }
  return false;
}

// Compares field by field, with costs compared through moneyEql and estimatedCostEql.
bool amountsEql(const UsageAmounts& a, const UsageAmounts& b) {
  return a.inputTokens == b.inputTokens && a.outputTokens == b.outputTokens && a.cacheReadTokens == b.cacheReadTokens &&
         a.cacheWriteTokens == b.cacheWriteTokens && a.contextUsedTokens == b.contextUsedTokens &&
         a.contextSizeTokens == b.contextSizeTokens && moneyEql(a.providerCost, b.providerCost) &&
         estimatedCostEql(a.estimatedCost, b.estimatedCost) && moneyEql(a.reconciledCost, b.reconciledCost);
}

// Always gives 8 bytes, most significant first; for example 258 becomes 00 00 00 00 00 00 01 02.
std::string bigEndian(std::uint64_t value) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

Result<void> validateUsageFact(const UsageFact& fact) {
  // Only the current format version is accepted.
  if (fact.schemaVersion != kUsageSchemaVersion) return fail(Error::UnsupportedSchema);
  if (!isUuid(fact.credentialBindingId) || !isUuid(fact.runId)) return fail(Error::InvalidUuid);
  const UsageSource& source = fact.source;
  if (auto r = validateMetadataText(source.sourceId, kMaxUsageSourceIdBytes); !r) return r;
  if (source.sourceEpoch) {
    if (auto r = validateMetadataText(*source.sourceEpoch, kMaxUsageSourceEpochBytes); !r) return r;
  }
  if (source.eventId) {
    if (auto r = validateMetadataText(*source.eventId, kMaxUsageEventIdBytes); !r) return r;
  }
  // A cumulative source needs an epoch, and exactly one of offset or event id must be present;
  // both present or both absent fails.
  if ((source.updateMode == UsageUpdateMode::Cumulative && !source.sourceEpoch) ||
      source.offset.has_value() == source.eventId.has_value()) {
    return fail(Error::InvalidUsageFact);
  }
  // The amounts are checked on their own before the check of which amounts the kind allows.
  if (auto r = validateUsageAmounts(fact.observation); !r) return r;
  if (!observationFitsKind(fact.measurementKind, source.updateMode, fact.observation)) {
    return fail(Error::InvalidUsageFact);
  }
  return {};
}

Result<void> validateUsageAmounts(const UsageAmounts& a) {
  // The check applies only when both values are present; for example 5000 tokens used of a
  // 4096-token context fails.
  if (a.contextUsedTokens && a.contextSizeTokens && *a.contextUsedTokens > *a.contextSizeTokens) {
    return fail(Error::InvalidUsageFact);
  }
  if (a.providerCost) {
    if (auto r = checkCurrency(a.providerCost->currency); !r) return r;
  }
  if (a.estimatedCost) {
    if (auto r = checkCurrency(a.estimatedCost->currency); !r) return r;
    if (auto r = validateMetadataText(a.estimatedCost->pricingCatalogVersion, kMaxPricingCatalogVersionBytes); !r) {
      return r;
    }
  }
  if (a.reconciledCost) {
    if (auto r = checkCurrency(a.reconciledCost->currency); !r) return r;
  }
  return {};
}

Result<void> validateUsageRecord(const UsageRecord& record) {
  // A ledger sequence of zero is rejected.
  if (record.schemaVersion != kUsageSchemaVersion || record.ledgerSequence == 0) {
    return fail(Error::InvalidUsageRecord);
  }
  if (!isUuid(record.id) || !isUuid(record.credentialBindingId)) return fail(Error::InvalidUuid);
  if (auto r = validateRecordDimensions(record.dimensions); !r) return r;
  // The run checked here is dimensions.runId, because the record keeps its run only in its
  // dimensions.
  if (auto r = validateUsageFact(usageFactOfRecord(record)); !r) return r;
  if (auto r = validateUsageAmounts(record.delta); !r) return r;
  if (!deltaFitsKind(record.measurementKind, record.delta)) return fail(Error::InvalidUsageRecord);
  // A cumulative source's delta is the difference to the stream's previous
  // totals, which only the ledger as a whole can confirm.
  if (record.source.updateMode == UsageUpdateMode::Cumulative) return {};
  // For an incremental source the delta must equal the observation exactly, including which
  // amounts are absent.
  if (!amountsEql(record.delta, record.observed)) return fail(Error::InvalidUsageRecord);
  return {};
}

UsageFact usageFactOfRecord(const UsageRecord& record) {
  UsageFact fact;
  // The constant is used, which matches the record's own version because validateUsageRecord has
  // already checked that.
  fact.schemaVersion = kUsageSchemaVersion;
  fact.credentialBindingId = record.credentialBindingId;
  fact.runId = record.dimensions.runId;
  fact.source = record.source;
  fact.measurementKind = record.measurementKind;
  fact.observedAtMs = record.observedAtMs;
  fact.observation = record.observed;
  return fact;
}

Result<std::string> usageReportDigest(const UsageFact& fact) {
  // Absent optional keys are left out of the hashed JSON, so equal facts always give the same
  // digest.
  return sha256Hex(records::toJson(fact, records::AbsentKeys::Omitted));
}

std::string deriveUsageRecordId(std::string_view idempotencyKey, const UsageFact& fact) {
  // The name hashed after the domain text: every part concatenated, with
  // neither separators nor lengths.
  std::string name;
  name.append(idempotencyKey);
  name.append(fact.credentialBindingId);
  name.append(fact.source.sourceId);
  if (fact.source.sourceEpoch) name.append(*fact.source.sourceEpoch);
  if (fact.source.eventId) name.append(*fact.source.eventId);
  // The offset is added as its fixed 8-byte big-endian form, not as decimal text.
  if (fact.source.offset) name.append(bigEndian(*fact.source.offset));
  return nameBasedUuid(name, kNsUsageRecord);
}

bool moneyEql(const std::optional<Money>& a, const std::optional<Money>& b) {
  // Two absent values are equal; one present and one absent are not.
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->amountMicros == b->amountMicros && a->currency == b->currency);
}

bool estimatedCostEql(const std::optional<EstimatedCost>& a, const std::optional<EstimatedCost>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->amountMicros == b->amountMicros && a->currency == b->currency &&
                a->pricingCatalogVersion == b->pricingCatalogVersion);
}

}  // namespace orvex::divida
