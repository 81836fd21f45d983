// Usage ingestion: the one way a usage fact enters the usage ledger
// (recordUsageFact: screened, de-duplicated by key and by source event,
// charged to its credential binding, running totals turned into increments,
// appended with its replay entry and its usage_recorded event, committed),
// and the two ways an ACP agent's turns feed it: the context-window figures
// of a usage update (recordUsageObservation) and, when a turn ends without
// any reported figures, a fact that the run used something nobody measured
// (recordUnknownTurnUsage).
//
// Not thread-safe: called with the state lock held, on the serve loop's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/usage/usage_records.h"

namespace orvex::divida {

// The ledger and its replay entries each hold at most kMaxUsageRecords (the
// state's bound).
// The largest JSON value an agent's usage update may hold.
inline constexpr std::size_t kMaxAcpUsageUpdateValueBytes = 262'144;
// The protocol version the agent paths record their facts under.
inline constexpr std::uint32_t kAcpUsageProtocolMajor = 1;
inline constexpr std::uint32_t kAcpUsageProtocolMinor = 1;

inline constexpr std::string_view kUsageRecordedSummary = "usage fact recorded";

struct UsageFactRequest {
  std::string idempotencyKey;
  UsageFact fact;
  std::uint32_t protocolMajor = kAcpUsageProtocolMajor;
  std::uint32_t protocolMinor = kAcpUsageProtocolMinor;
};

struct RecordedUsage {
  UsageRecord record;     // a copy of the ledger record
  bool replayed = false;  // the fact repeated an earlier report; nothing was stored
};

// Records one fact at request time `nowMs`, or answers the earlier record
// of the same report. Errors in the order checked: DurabilityUnavailable,
// InvalidIdempotencyKey, the fact check's errors, IdempotencyConflict,
// CorruptStore, UnknownCredentialBinding, UsageBindingMismatch,
// UsageSourceConflict (also for a fact whose derived record id is taken),
// StoreFull, CumulativeRegression, CostBasisChanged, the record check's
// errors, OutOfMemory, emitEvent's errors (nothing changed), then
// commitState's (the record stays in memory).
Result<RecordedUsage> recordUsageFact(DurableState& state, const UsageFactRequest& request, std::int64_t nowMs);

// The agent session a usage observation is applied for. The texts are
// borrowed for the call.
struct UsageObservationTarget {
  std::string_view runId;
  std::string_view runtimeSessionId;
  std::string_view processInstanceId;
  std::optional<std::string_view> expectedBackendSessionId;
};

// Records the figures of an agent's usage update (the observation's text:
// a JSON object with integer members "used" and "size") as a cumulative
// "acp_reported" fact of the run's credential binding. The same figures
// reported again by the same process are a replay, whenever they come.
// InvalidUsageUpdate, the JSON reader's errors, UnknownRun,
// MissingCredentialBinding, UsageBindingMismatch, then recordUsageFact's.
Result<void> recordUsageObservation(DurableState& state, const UsageObservationTarget& target,
                                    const ObservationBody& observation, std::int64_t nowMs);

// Records that a turn of the runtime session used something that nobody
// measured, unless the ledger already holds an "acp_reported" or
// "usage_unknown" record of the session under the run's binding.
// UnknownRun, MissingCredentialBinding, UsageBindingMismatch, then
// recordUsageFact's.
Result<void> recordUnknownTurnUsage(DurableState& state, const UsageObservationTarget& target, std::int64_t nowMs);

// The event id of a usage update: SHA-256 of the runtime session id, the
// process instance id, then each figure as 0x01 and 8 bytes little-endian
// (0x00 when absent); 64 lowercase hex digits.
std::string acpUsageEventDigest(std::string_view runtimeSessionId, std::string_view processInstanceId,
                                std::optional<std::uint64_t> used, std::optional<std::uint64_t> size);

// The increment from a cumulative stream's previous totals to `current`;
// CumulativeRegression or CostBasisChanged.
Result<UsageAmounts> computeCumulativeDelta(const UsageAmounts& current, const UsageAmounts& previous);
Result<std::optional<Money>> subtractMoney(const std::optional<Money>& current, const std::optional<Money>& previous);

}  // namespace orvex::divida
