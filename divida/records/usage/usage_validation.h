// Checks and derived values of the usage ledger: the rules of a reported
// usage fact and of its amounts, the record check of a ledger entry, the
// report digest that decides when two reports are the same, and the id a
// usage record derives from its idempotency key and source.
//
// Pure functions over the caller's records; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/usage/usage_records.h"

namespace orvex::divida {

// Metadata text bounds of a usage source and a pricing catalog version.
inline constexpr std::size_t kMaxUsageSourceIdBytes = 128;
inline constexpr std::size_t kMaxUsageSourceEpochBytes = 128;
inline constexpr std::size_t kMaxUsageEventIdBytes = 256;
inline constexpr std::size_t kMaxPricingCatalogVersionBytes = 128;

// UnsupportedSchema, InvalidUuid, InvalidMetadata, SecretMaterialRejected or
// InvalidUsageFact.
Result<void> validateUsageFact(const UsageFact& fact);

// InvalidUsageFact, InvalidMetadata or SecretMaterialRejected.
Result<void> validateUsageAmounts(const UsageAmounts& amounts);

// InvalidUsageRecord, InvalidUuid, or the error of the dimensions check or
// of the fact check over the fact the record was made from.
Result<void> validateUsageRecord(const UsageRecord& record);

// The fact a record was made from: schema 1, its binding id, the run of
// its dimensions, its source, kind and time, and its observed amounts.
UsageFact usageFactOfRecord(const UsageRecord& record);

// SHA-256 of the fact's canonical text (compact JSON, absent keys left out)
// as 64 lowercase hex digits.
Result<std::string> usageReportDigest(const UsageFact& fact);

// The usage record id that `idempotencyKey` and the fact's binding and
// source derive.
std::string deriveUsageRecordId(std::string_view idempotencyKey, const UsageFact& fact);

// Both absent, or both present with equal amounts and bytes.
bool moneyEql(const std::optional<Money>& a, const std::optional<Money>& b);
bool estimatedCostEql(const std::optional<EstimatedCost>& a, const std::optional<EstimatedCost>& b);

}  // namespace orvex::divida
