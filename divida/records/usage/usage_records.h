// The usage ledger's value types: a reported usage fact (token counts and
// money, attributed to one credential binding and one run, from one event of
// one source stream), the ledger entry made from it, and the replay entry of
// the report that made each entry.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"
#include "divida/records/usage/binding_dimensions.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

enum class MeasurementKind : std::uint8_t {
  ProviderReported,
  AcpReported,
  TranscriptReported,
  ReconciledBilling,
  UsageUnknown,
};

// Incremental: the amounts are this event's own usage. Cumulative: they are
// running totals of the stream.
enum class UsageUpdateMode : std::uint8_t { Incremental, Cumulative };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::MeasurementKind> {
  static constexpr std::array<std::string_view, 5> names{"provider_reported", "acp_reported",
                                                         "transcript_reported", "reconciled_billing",
                                                         "usage_unknown"};
};

template <>
struct EnumNames<divida::UsageUpdateMode> {
  static constexpr std::array<std::string_view, 2> names{"incremental", "cumulative"};
};

}  // namespace orvex::records

namespace orvex::divida {

// Both the fact and the record are of this format version; a reader gives
// it to either when the key is absent.
inline constexpr std::uint32_t kUsageSchemaVersion = 1;

// An amount in millionths of one currency's unit.
struct Money {
  std::uint64_t amountMicros = 0;
  std::string currency;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("amount_micros", &Money::amountMicros),
        required("currency", &Money::currency),
    };
  }
  bool operator==(const Money&) const = default;
};

// A cost estimated from a pricing catalog of the named version.
struct EstimatedCost {
  std::uint64_t amountMicros = 0;
  std::string currency;
  std::string pricingCatalogVersion;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("amount_micros", &EstimatedCost::amountMicros),
        required("currency", &EstimatedCost::currency),
        required("pricing_catalog_version", &EstimatedCost::pricingCatalogVersion),
    };
  }
  bool operator==(const EstimatedCost&) const = default;
};

// The measured quantities. An absent quantity was not measured, which is
// not the same as 0.
struct UsageAmounts {
  std::optional<std::uint64_t> inputTokens;
  std::optional<std::uint64_t> outputTokens;
  std::optional<std::uint64_t> cacheReadTokens;
  std::optional<std::uint64_t> cacheWriteTokens;
  std::optional<std::uint64_t> contextUsedTokens;
  std::optional<std::uint64_t> contextSizeTokens;
  std::optional<Money> providerCost;
  std::optional<EstimatedCost> estimatedCost;
  std::optional<Money> reconciledCost;

  static constexpr auto fields() {
    using records::defaulted;
    using A = UsageAmounts;
    return records::FieldTable{
        defaulted("input_tokens", &A::inputTokens),
        defaulted("output_tokens", &A::outputTokens),
        defaulted("cache_read_tokens", &A::cacheReadTokens),
        defaulted("cache_write_tokens", &A::cacheWriteTokens),
        defaulted("context_used_tokens", &A::contextUsedTokens),
        defaulted("context_size_tokens", &A::contextSizeTokens),
        defaulted("provider_cost", &A::providerCost),
        defaulted("estimated_cost", &A::estimatedCost),
        defaulted("reconciled_cost", &A::reconciledCost),
    };
  }
  bool operator==(const UsageAmounts&) const = default;
};

// The stream a fact comes from (source_id with source_epoch) and the event
// within it (event_id or offset).
struct UsageSource {
  std::string sourceId;
  std::optional<std::string> sourceEpoch;
  std::optional<std::string> eventId;
  std::optional<std::uint64_t> offset;
  UsageUpdateMode updateMode = UsageUpdateMode::Incremental;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = UsageSource;
    return records::FieldTable{
        required("source_id", &S::sourceId),
        defaulted("source_epoch", &S::sourceEpoch),
        defaulted("event_id", &S::eventId),
        defaulted("offset", &S::offset),
        required("update_mode", &S::updateMode),
    };
  }
  bool operator==(const UsageSource&) const = default;
};

// One reported fact; its table order is also the order of its canonical text.
struct UsageFact {
  std::uint32_t schemaVersion = kUsageSchemaVersion;
  std::string credentialBindingId;
  std::string runId;
  UsageSource source;
  MeasurementKind measurementKind = MeasurementKind::ProviderReported;
  std::int64_t observedAtMs = 0;
  UsageAmounts observation;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using F = UsageFact;
    return records::FieldTable{
        defaulted("schema_version", &F::schemaVersion),
        required("credential_binding_id", &F::credentialBindingId),
        required("run_id", &F::runId),
        required("source", &F::source),
        required("measurement_kind", &F::measurementKind),
        required("observed_at_ms", &F::observedAtMs),
        required("observation", &F::observation),
    };
  }
  bool operator==(const UsageFact&) const = default;
};

// One ledger entry. Its run is the run_id of its dimensions; delta is what
// the entry adds to the ledger (equal to observed for an incremental
// source, the difference to the stream's previous totals for a cumulative
// one).
struct UsageRecord {
  std::uint32_t schemaVersion = kUsageSchemaVersion;
  std::string id;
  std::uint64_t ledgerSequence = 0;
  std::string credentialBindingId;
  UsageSource source;
  MeasurementKind measurementKind = MeasurementKind::ProviderReported;
  std::int64_t observedAtMs = 0;
  std::int64_t recordedAtMs = 0;
  BindingDimensions dimensions;
  UsageAmounts observed;
  UsageAmounts delta;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using R = UsageRecord;
    return records::FieldTable{
        defaulted("schema_version", &R::schemaVersion),
        required("id", &R::id),
        required("ledger_sequence", &R::ledgerSequence),
        required("credential_binding_id", &R::credentialBindingId),
        required("source", &R::source),
        required("measurement_kind", &R::measurementKind),
        required("observed_at_ms", &R::observedAtMs),
        required("recorded_at_ms", &R::recordedAtMs),
        required("dimensions", &R::dimensions),
        required("observed", &R::observed),
        required("delta", &R::delta),
    };
  }
  bool operator==(const UsageRecord&) const = default;
};

// Replay record of the usage report that made one usage record.
struct UsageReport {
  std::string key;
  std::string usageRecordId;
  std::string reportDigest;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{
        required("key", &UsageReport::key),
        required("usage_record_id", &UsageReport::usageRecordId),
        required("report_digest", &UsageReport::reportDigest),
    };
  }
  bool operator==(const UsageReport&) const = default;
};

}  // namespace orvex::divida
