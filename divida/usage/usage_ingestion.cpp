/*
 * Turns usage facts into ledger records and derives those facts from agent observations.
 * recordUsageFact is the way into the ledger: inside one state change it validates the request and
 * answers a repeated key or a repeated source event with the stored record. For a new fact it
 * turns cumulative readings into deltas against the stream's newest earlier totals, then appends
 * the record, its replay entry and a sequence step together. recordUsageObservation and
 * recordUnknownTurnUsage build facts from an agent's context-usage update or from a turn that
 * reported none. They derive keys, source ids and epochs by hashing run, session and process ids,
 * and pass the facts to recordUsageFact.
 */
#include "divida/usage/usage_ingestion.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "common/json/value.h"
#include "common/sha256.h"
#include "divida/base/text_screen.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/records/usage/usage_validation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Length of a lowercase hex SHA-256 digest; a stored digest of any other length is treated as a
// conflict, never as a match.
constexpr std::size_t kDigestHexBytes = 64;

// Domain words of the agent paths' derived source ids, epochs, event ids
// and keys.
constexpr std::string_view kAcpUsageSource = "acp-usage";
constexpr std::string_view kAcpUsageUnknownSource = "acp-usage-unknown";
constexpr std::string_view kAcpLogicalSession = "acp-logical-session";
constexpr std::string_view kUsageUnknownEvent = "usage-unknown";

// True when the record and the fact name the same event of the same source: binding, measurement
// kind, source id, epoch, event id, update mode and offset all equal. recordUsageFact uses it to
// recognise an event reported again under another key.
bool sameSourceEvent(const UsageRecord& r, const UsageFact& f) {
  const UsageSource& a = r.source;
  const UsageSource& b = f.source;
  if (r.credentialBindingId != f.credentialBindingId || r.measurementKind != f.measurementKind ||
      a.sourceId != b.sourceId || a.sourceEpoch != b.sourceEpoch || a.eventId != b.eventId ||
      a.updateMode != b.updateMode) {
    return false;
  }
  // A record with an offset never matches a fact without one.
  return a.offset == b.offset;
}

// Only cumulative records form a stream; the fact's own mode is not compared, because
// previousTotals is only asked for cumulative facts.
bool sameStream(const UsageRecord& r, const UsageFact& f) {
  return r.source.updateMode == UsageUpdateMode::Cumulative && r.credentialBindingId == f.credentialBindingId &&
         r.measurementKind == f.measurementKind && r.source.sourceId == f.source.sourceId &&
         r.source.sourceEpoch == f.source.sourceEpoch;
}

// For each field separately, the newest cumulative record of the stream
// that holds it.
UsageAmounts previousTotals(const DurableState& state, const UsageFact& fact) {
  UsageAmounts previous;
  // Walks newest first, and each field keeps the first value it finds. For example, if the newest
  // record has only outputTokens 40 and the one before has inputTokens 10 and outputTokens 30, the
  // previous totals are input 10 and output 40.
  for (auto it = state.usageRecords.rbegin(); it != state.usageRecords.rend(); ++it) {
    if (!sameStream(*it, fact)) continue;
    const UsageAmounts& o = it->observed;
    auto take = [](auto& into, const auto& from) {
      if (!into && from) into = from;
    };
    take(previous.inputTokens, o.inputTokens);
    take(previous.outputTokens, o.outputTokens);
    take(previous.cacheReadTokens, o.cacheReadTokens);
    take(previous.cacheWriteTokens, o.cacheWriteTokens);
    take(previous.contextUsedTokens, o.contextUsedTokens);
    take(previous.contextSizeTokens, o.contextSizeTokens);
    take(previous.providerCost, o.providerCost);
    take(previous.estimatedCost, o.estimatedCost);
    take(previous.reconciledCost, o.reconciledCost);
  }
  return previous;
}

Result<std::optional<std::uint64_t>> counterDelta(const std::optional<std::uint64_t>& current,
                                                  const std::optional<std::uint64_t>& previous) {
  // An absent reading gives an absent delta, and a first reading is its own delta. For example,
  // previous 120 and current 150 give 30, while current 100 fails as CumulativeRegression.
  if (!current) return std::optional<std::uint64_t>();
  if (!previous) return current;
  if (*current < *previous) return fail(Error::CumulativeRegression);
  return std::optional<std::uint64_t>(*current - *previous);
}

Result<RecordedUsage> replayOf(const DurableState& state, std::string_view recordId) {
  const auto at = findIndex<UsageRecord>(state, recordId);
  // An idempotency entry naming a record that is not stored means the store contradicts itself; a
  // found record is returned marked as replayed.
  if (!at) return fail(Error::CorruptStore);
  return RecordedUsage{state.usageRecords[*at], true};
}

// Eight bytes, least significant first, independent of host byte order; for example, 258 becomes
// 02 01 00 00 00 00 00 00.
std::string littleEndian(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// A member that is a non-negative JSON integer within 64 bits; anything
// else counts as absent.
std::optional<std::uint64_t> unsignedMember(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || member->kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = member->numberText();
  // Only plain digit strings pass, so a sign, fraction or exponent makes the member absent.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before value*10+digit would exceed the maximum. For example, 18446744073709551616
    // fails at its last digit, while 18446744073709551615 is accepted.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The run's credential binding, which must be linked to the runtime session.
Result<const CredentialBinding*> sessionBinding(const DurableState& state, const UsageObservationTarget& target) {
  // Fails in order: an unknown run, a run with no binding or with an unstored binding, then a
  // binding not linked to this runtime session.
  const auto runAt = findIndex<Run>(state, target.runId);
  if (!runAt) return fail(Error::UnknownRun);
  const Run& run = state.runs[*runAt];
  if (!run.credentialBindingId) return fail(Error::MissingCredentialBinding);
  const auto bindingAt = findIndex<CredentialBinding>(state, *run.credentialBindingId);
  if (!bindingAt) return fail(Error::MissingCredentialBinding);
  const CredentialBinding& binding = state.credentialBindings[*bindingAt];
  const auto& link = binding.dimensions.runtimeSessionLinkId;
  if (!link || *link != target.runtimeSessionId) return fail(Error::UsageBindingMismatch);
  return &binding;
}

// A replay and a new record both count as recorded.
Result<void> recordAgentFact(DurableState& state, UsageFactRequest request, std::int64_t nowMs) {
  auto recorded = recordUsageFact(state, request, nowMs);
  if (!recorded) return fail(recorded.error());
  return {};
}

}  // namespace

// Same rules as counterDelta, and the currency must stay the same, since amounts in different
// currencies cannot be subtracted.
Result<std::optional<Money>> subtractMoney(const std::optional<Money>& current, const std::optional<Money>& previous) {
  if (!current) return std::optional<Money>();
  if (!previous) return current;
  if (current->currency != previous->currency) return fail(Error::CostBasisChanged);
  if (current->amountMicros < previous->amountMicros) return fail(Error::CumulativeRegression);
  return std::optional<Money>(Money{current->amountMicros - previous->amountMicros, current->currency});
}

Result<UsageAmounts> computeCumulativeDelta(const UsageAmounts& current, const UsageAmounts& previous) {
  UsageAmounts delta;
  using Counter = std::optional<std::uint64_t> UsageAmounts::*;
  // Each token counter is reduced separately, so one field can be absent while another has a
  // delta.
  for (Counter counter : {&UsageAmounts::inputTokens, &UsageAmounts::outputTokens, &UsageAmounts::cacheReadTokens,
                          &UsageAmounts::cacheWriteTokens}) {
    auto d = counterDelta(current.*counter, previous.*counter);
    if (!d) return fail(d.error());
    delta.*counter = *d;
  }
  // Gauges: the current reading, not a difference.
  delta.contextUsedTokens = current.contextUsedTokens;
  delta.contextSizeTokens = current.contextSizeTokens;

  auto provider = subtractMoney(current.providerCost, previous.providerCost);
  if (!provider) return fail(provider.error());
  delta.providerCost = std::move(*provider);

  // Estimates compare only under the same currency and pricing catalog version, and a change of
  // either fails as CostBasisChanged. A previous estimate with no current one leaves the delta
  // absent.
  if (current.estimatedCost) {
    const EstimatedCost& cur = *current.estimatedCost;
    if (!previous.estimatedCost) {
      delta.estimatedCost = cur;
    } else {
      const EstimatedCost& prev = *previous.estimatedCost;
      if (cur.currency != prev.currency || cur.pricingCatalogVersion != prev.pricingCatalogVersion) {
        return fail(Error::CostBasisChanged);
      }
      if (cur.amountMicros < prev.amountMicros) return fail(Error::CumulativeRegression);
      delta.estimatedCost = EstimatedCost{cur.amountMicros - prev.amountMicros, cur.currency,
                                          cur.pricingCatalogVersion};
    }
  }

  auto reconciled = subtractMoney(current.reconciledCost, previous.reconciledCost);
  if (!reconciled) return fail(reconciled.error());
  delta.reconciledCost = std::move(*reconciled);
  return delta;
}

Result<RecordedUsage> recordUsageFact(DurableState& state, const UsageFactRequest& request, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<RecordedUsage> {
    // Checks run in this order: key and fact validity, key replay, binding, source-event replay,
    // then capacity. A replay is therefore answered even when the store is full.
    if (auto r = validateIdempotencyKey(request.idempotencyKey); !r) return fail(r.error());
    const UsageFact& fact = request.fact;
    if (auto r = validateUsageFact(fact); !r) return fail(r.error());
    auto digest = usageReportDigest(fact);
    if (!digest) return fail(digest.error());

    const UsageReport* keyed = findRecord<UsageReport>(state, request.idempotencyKey);
    if (keyed != nullptr) {
      // The same key with a different report is a conflict.
      if (keyed->reportDigest.size() != kDigestHexBytes || keyed->reportDigest != *digest) {
        return fail(Error::IdempotencyConflict);
      }
      return replayOf(state, keyed->usageRecordId);
    }

    const auto bindingAt = findIndex<CredentialBinding>(state, fact.credentialBindingId);
    if (!bindingAt) return fail(Error::UnknownCredentialBinding);
    const CredentialBinding& binding = state.credentialBindings[*bindingAt];
    // The fact must name the run its binding was made for.
    if (binding.dimensions.runId != fact.runId) return fail(Error::UsageBindingMismatch);

    const auto sameEvent = std::ranges::find_if(state.usageRecords,
                                                [&](const UsageRecord& r) { return sameSourceEvent(r, fact); });
    // An event already recorded under another key is answered by that record if the reports match;
    // a different report for the same event is UsageSourceConflict.
    if (sameEvent != state.usageRecords.end()) {
      const auto entry = std::ranges::find(state.usageIdempotency, sameEvent->id, &UsageReport::usageRecordId);
      if (entry == state.usageIdempotency.end()) return fail(Error::CorruptStore);
      if (entry->reportDigest.size() != kDigestHexBytes || entry->reportDigest != *digest) {
        return fail(Error::UsageSourceConflict);
      }
      return RecordedUsage{*sameEvent, true};
    }

    // Both lists are bounded, and the sequence stops one short of its maximum, so the increment
    // step below never wraps.
    if (state.usageIdempotency.size() >= kMaxUsageRecords || state.usageRecords.size() >= kMaxUsageRecords ||
        state.nextUsageSequence == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::StoreFull);
    }

    UsageAmounts delta = fact.observation;
    // Incremental facts are their own delta. Cumulative ones are reduced by the stream's previous
    // totals, so input tokens of 500 after 300 become a delta of 200, while the context gauges are
    // kept as read.
    if (fact.source.updateMode == UsageUpdateMode::Cumulative) {
      auto computed = computeCumulativeDelta(fact.observation, previousTotals(state, fact));
      if (!computed) return fail(computed.error());
      delta = std::move(*computed);
    }

    UsageRecord record;
    record.schemaVersion = kUsageSchemaVersion;
    record.id = deriveUsageRecordId(request.idempotencyKey, fact);
    // Two records with one id would make the next start-up refuse the store.
    if (findIndex<UsageRecord>(state, record.id)) return fail(Error::UsageSourceConflict);
    // The record takes the current sequence; the step below advances the counter as part of the
    // change, and its undo steps it back.
    record.ledgerSequence = state.nextUsageSequence;
    record.credentialBindingId = binding.id;
    record.source = fact.source;
    record.measurementKind = fact.measurementKind;
    record.observedAtMs = fact.observedAtMs;
    record.recordedAtMs = nowMs;
    // Dimensions come from the binding, not from the fact.
    record.dimensions = binding.dimensions;
    record.observed = fact.observation;
    record.delta = std::move(delta);
    if (auto r = validateUsageRecord(record); !r) return fail(r.error());

    // The UsageRecorded event is staged in the same change as the appends, correlated by the
    // record id and caused by the binding.
    EventInput& input =
        stageDimensionsEvent(change, EventKind::UsageRecorded, kUsageRecordedSummary, nowMs, record.dimensions);
    input.correlationId = record.id;
    input.causationId = record.credentialBindingId;
    input.changes.push_back(EventChange{record});
    UsageReport entry{request.idempotencyKey, record.id, std::move(*digest)};
    change.append(state.usageRecords, std::move(record));
    change.append(state.usageIdempotency, std::move(entry));
    change.step([&state]() -> Result<void> { ++state.nextUsageSequence; return {}; },
                [&state] { --state.nextUsageSequence; });
    if (auto r = change.install(); !r) return fail(r.error());
    // The new record is now last in the ledger; false marks it as not replayed.
    return RecordedUsage{state.usageRecords.back(), false};
  });
}

// Hashes the session and process ids, then each figure as a presence byte followed, when present,
// by its eight bytes. For example, used 5 with size absent adds 01, the bytes of 5, then 00.
std::string acpUsageEventDigest(std::string_view runtimeSessionId, std::string_view processInstanceId,
                                std::optional<std::uint64_t> used, std::optional<std::uint64_t> size) {
  Sha256 h;
  h.update(runtimeSessionId);
  h.update(processInstanceId);
  for (const auto& figure : {used, size}) {
    if (figure) {
      h.update(std::string_view("\x01", 1));
      h.update(littleEndian(*figure));
    } else {
      h.update(std::string_view("\x00", 1));
    }
  }
  return hexLower(h.finish());
}

Result<void> recordUsageObservation(DurableState& state, const UsageObservationTarget& target,
                                    const ObservationBody& observation, std::int64_t nowMs) {
  // The update must be a JSON object with used or size as an unsigned integer, and used may not
  // exceed size; used 9000 with size 8000 is refused.
  if (!observation.text) return fail(Error::InvalidUsageUpdate);
  auto document = json::parse(*observation.text, {.valueLimit = kMaxAcpUsageUpdateValueBytes});
  if (!document) return fail(fromJsonError(document.error()));
  if (document->kind() != json::Value::Kind::Object) return fail(Error::InvalidUsageUpdate);
  const std::optional<std::uint64_t> used = unsignedMember(*document, "used");
  const std::optional<std::uint64_t> size = unsignedMember(*document, "size");
  if (!used && !size) return fail(Error::InvalidUsageUpdate);
  if (used && size && *used > *size) return fail(Error::InvalidUsageUpdate);

  auto binding = sessionBinding(state, target);
  if (!binding) return fail(binding.error());

  // The whole observation is one change: running out of memory while it
  // is made takes it back.
  return withChange(state, [&](StateChange&) -> Result<void> {
    // The logical session keys the source epoch, so a new logical session starts a new cumulative
    // stream.
    const std::string_view logicalSession = target.expectedBackendSessionId
                                                ? *target.expectedBackendSessionId
                                                : std::string_view(observation.backendSessionId);
    const std::string eventId = acpUsageEventDigest(target.runtimeSessionId, target.processInstanceId, used, size);
    UsageFactRequest request;
    // The key depends only on the run and the event id, which depends only on session, process and
    // figures, so repeated figures give the same key.
    request.idempotencyKey = sha256HexOfParts({target.runId, eventId});
    UsageFact& fact = request.fact;
    fact.credentialBindingId = (*binding)->id;
    fact.runId = std::string(target.runId);
    fact.source.sourceId = sha256HexOfParts({target.runtimeSessionId, kAcpUsageSource});
    fact.source.sourceEpoch = sha256HexOfParts({target.runtimeSessionId, logicalSession, kAcpLogicalSession});
    fact.source.eventId = eventId;
    fact.source.updateMode = UsageUpdateMode::Cumulative;
    fact.measurementKind = MeasurementKind::AcpReported;
    fact.observedAtMs = nowMs;
    fact.observation.contextUsedTokens = used;
    fact.observation.contextSizeTokens = size;

    // The same figures from the same process are the same source event,
    // whenever they are reported again: the first record answers them (a
    // fresh fact would differ only in its time, which the key replay would
    // refuse as a conflict and so end a well-behaved agent).
    const UsageReport* keyed = findRecord<UsageReport>(state, request.idempotencyKey);
    if (keyed != nullptr) {
      if (const auto at = findIndex<UsageRecord>(state, keyed->usageRecordId)) {
        const UsageRecord& earlier = state.usageRecords[*at];
        // Returns only when the stored record is this same source event; otherwise recordUsageFact
        // sees the key with a different report and refuses it.
        if (sameSourceEvent(earlier, fact)) return {};
      }
    }
    return recordAgentFact(state, std::move(request), nowMs);
  });
}

Result<void> recordUnknownTurnUsage(DurableState& state, const UsageObservationTarget& target, std::int64_t nowMs) {
  auto binding = sessionBinding(state, target);
  if (!binding) return fail(binding.error());
  const std::string& bindingId = (*binding)->id;
  // A record of this binding and session that is ACP-reported or usage-unknown settles the
  // session, so an unknown turn is recorded only while no such record exists.
  const bool settled = std::ranges::any_of(state.usageRecords, [&](const UsageRecord& r) {
    return r.credentialBindingId == bindingId && r.dimensions.runtimeSessionLinkId &&
           *r.dimensions.runtimeSessionLinkId == target.runtimeSessionId &&
           (r.measurementKind == MeasurementKind::AcpReported || r.measurementKind == MeasurementKind::UsageUnknown);
  });
  if (settled) return {};

  // The whole observation is one change: running out of memory while it
  // is made takes it back.
  return withChange(state, [&](StateChange&) -> Result<void> {
    const std::string_view logicalSession =
        target.expectedBackendSessionId ? *target.expectedBackendSessionId : target.runtimeSessionId;
    UsageFactRequest request;
    // Key and event id depend on run and process only, so a repeat from the same process replays
    // the stored record. Incremental mode keeps it out of the cumulative streams.
    request.idempotencyKey = sha256HexOfParts({target.runId, target.processInstanceId, kUsageUnknownEvent});
    UsageFact& fact = request.fact;
    fact.credentialBindingId = bindingId;
    fact.runId = std::string(target.runId);
    fact.source.sourceId = sha256HexOfParts({target.runtimeSessionId, kAcpUsageUnknownSource});
    fact.source.sourceEpoch = sha256HexOfParts({target.runtimeSessionId, logicalSession, kAcpLogicalSession});
    fact.source.eventId = sha256HexOfParts({target.processInstanceId, kUsageUnknownEvent});
    fact.source.updateMode = UsageUpdateMode::Incremental;
    fact.measurementKind = MeasurementKind::UsageUnknown;
    fact.observedAtMs = nowMs;
    return recordAgentFact(state, std::move(request), nowMs);
  });
}

}  // namespace orvex::divida
