// The client side of the usage ledger: the params of a reported fact, and
// paging through the ledger by ledger sequence with a filter on the binding
// dimensions, the credential binding and the measurement kind.
//
// Not thread-safe: called with the state lock held; a page points into the
// ledger and is written before the lock is released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/records/usage/usage_records.h"
#include "divida/state/durable_state.h"
#include "divida/usage/dimension_filter.h"
#include "divida/usage/usage_ingestion.h"

namespace orvex::divida {

// Records per page of usage.query.
inline constexpr std::uint32_t kDefaultUsagePage = 100;
inline constexpr std::uint32_t kMaxUsagePage = 100;

// The params of usage.report: every key required.
struct UsageReportParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string idempotencyKey;
  UsageFact fact;

  static constexpr auto fields() {
    using records::required;
    using P = UsageReportParams;
    return records::FieldTable{
        required("fact", &P::fact),
        required("idempotency_key", &P::idempotencyKey),
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
    };
  }
  bool operator==(const UsageReportParams&) const = default;
};

// The dimension filter plus the two keys only a ledger record has.
struct UsageQueryFilter : BindingDimensionFilter {
  std::optional<std::string> credentialBindingId;
  std::optional<MeasurementKind> measurementKind;

  static constexpr auto fields() {
    using records::defaulted;
    using F = UsageQueryFilter;
    return records::joinFields(records::FieldTable{
                                   defaulted("credential_binding_id", &F::credentialBindingId),
                                   defaulted("measurement_kind", &F::measurementKind),
                               },
                               BindingDimensionFilter::fields());
  }
  bool operator==(const UsageQueryFilter&) const = default;
};

// The params of usage.query. An absent filter matches every record; a
// filter given as null is refused like any value of the wrong type.
struct UsageQuery {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  UsageQueryFilter filter;
  std::uint64_t afterCursor = 0;
  std::uint32_t maximumRecords = kDefaultUsagePage;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using Q = UsageQuery;
    return records::FieldTable{
        defaulted("filter", &Q::filter),
        defaulted("after_cursor", &Q::afterCursor),
        defaulted("maximum_records", &Q::maximumRecords),
        required("protocol_major", &Q::protocolMajor),
        required("protocol_minor", &Q::protocolMinor),
    };
  }
  bool operator==(const UsageQuery&) const = default;
};

// maximum_records within 1..100, a canonical credential binding id when one
// is given, and the dimension filter well formed.
bool validateUsageQuery(const UsageQuery& query);

bool usageRecordMatchesFilter(const UsageRecord& record, const UsageQueryFilter& filter);

// One page: the stored records themselves (valid while the state is
// unchanged, so the page is written under the same lock hold).
struct UsagePage {
  std::optional<std::uint64_t> nextCursor;  // only when a further match follows
  std::vector<const UsageRecord*> records;
};

// The matching records after `after_cursor` (exclusive) in ledger order, at
// most maximum_records of them. Allocation failure throws std::bad_alloc.
UsagePage queryUsageRecords(std::span<const UsageRecord> ledger, const UsageQuery& query);

// The sequence of the newest record: next_usage_sequence minus one, 0 for a
// counter of 0.
std::uint64_t currentUsageCursor(const DurableState& state);

// {"record":...,"replayed":...}, absent optional keys left out.
void writeUsageReportResult(json::Writer& w, const RecordedUsage& recorded);

// {["next_cursor":N,]"current_cursor":N,"records":[...]}, absent optional
// keys left out.
void writeUsageQueryResult(json::Writer& w, const UsagePage& page, std::uint64_t currentCursor);

}  // namespace orvex::divida
