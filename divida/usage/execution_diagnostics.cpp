/*
 * Keeps the in-memory diagnostics store, deciding for each candidate between replay, coalescing
 * and a new record. appendExecutionDiagnostic validates the candidate, builds the record it would
 * become, and looks for a stored record of the same stream whose sequence range covers it. Failing
 * that, it tries to fold the candidate into the last record, and otherwise applies retention and
 * pushes a new record with the next cursor. nextDiagnosticSourceSequence reads the same records to
 * give producers a sequence that neither replays nor collides.
 */
#include "divida/usage/execution_diagnostics.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/uuid.h"
#include "divida/records/record_validators.h"
#include "divida/records/usage/diagnostic_validation.h"

namespace orvex::divida {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The counter saturates at the maximum instead of wrapping to 0.
void countUp(std::uint64_t& counter) {
  if (counter < kMaxU64) ++counter;
}

// The candidate in the form of the record it would become, cursor aside.
ExecutionDiagnostic recordOf(const DiagnosticCandidate& c) {
  // The new record covers one sequence, with a count of 1 and equal first and last times. Its
  // cursor is left for the caller to assign.
  ExecutionDiagnostic d;
  d.schemaVersion = kExecutionDiagnosticSchemaVersion;
  d.sourceId = std::string(c.sourceId);
  d.firstSourceSequence = c.sourceSequence;
  d.lastSourceSequence = c.sourceSequence;
  d.kind = c.kind;
  d.severity = c.severity;
  d.source = c.source;
  d.reason = c.reason;
  // The summary derives from the reason alone, so equal reasons give equal summaries.
  d.summary = std::string(diagnosticReasonSummary(c.reason));
  d.correlation = c.correlation;
  d.diagnosticFields.assign(c.fields.begin(), c.fields.end());
  d.firstObservedAtMs = c.observedAtMs;
  d.lastObservedAtMs = c.observedAtMs;
  d.occurrenceCount = 1;
  return d;
}

// Erasing shifts later records down, keeping cursor order, and each removal is counted as a drop.
void dropOldest(ExecutionDiagnosticsPage& store, std::vector<ExecutionDiagnostic>::iterator at) {
  store.records.erase(at);
  countUp(store.droppedCount);
}

}  // namespace

Result<DiagnosticAppendResult> appendExecutionDiagnostic(ExecutionDiagnosticsPage& store,
                                                         const DiagnosticCandidate& candidate) {
  // Sequence 0 is refused; nextDiagnosticSourceSequence returns 0 as its exhausted value.
  if (candidate.schemaVersion != kExecutionDiagnosticSchemaVersion || candidate.sourceSequence == 0 ||
      candidate.fields.size() > kMaxDiagnosticFields || !isUuid(candidate.sourceId)) {
    return fail(Error::InvalidDiagnostic);
  }
  if (auto r = validateDiagnosticCorrelation(candidate.correlation); !r) return fail(r.error());

  // Everything that allocates comes first, so that running out of memory
  // leaves the store as it was.
  ExecutionDiagnostic next = recordOf(candidate);
  const std::uint64_t sequence = candidate.sourceSequence;

  // The first stored record of the same stream whose first..last range contains the sequence
  // decides the outcome, wherever it sits in the store.
  for (const ExecutionDiagnostic& stored : store.records) {
    if (!diagnosticStreamEql(stored, next) || sequence < stored.firstSourceSequence ||
        sequence > stored.lastSourceSequence) {
      continue;
    }
    if (!diagnosticContentEql(stored, next)) return fail(Error::DiagnosticReplayMismatch);
    // A replay returns a copy with nothing changed. It reports coalesced when the record already
    // stands for two or more events.
    return DiagnosticAppendResult{stored, true, stored.occurrenceCount >= 2};
  }

  if (!store.records.empty()) {
    ExecutionDiagnostic& latest = store.records.back();
    // Folding needs the last record only: same stream, the sequence exactly one past its last,
    // identical content, and a count that can still grow. The first two guards stop +1 and ++ from
    // overflowing. For example, with 5..7 stored, 8 folds and 9 starts a new record.
    if (diagnosticStreamEql(latest, next) && latest.lastSourceSequence < kMaxU64 &&
        sequence == latest.lastSourceSequence + 1 && diagnosticContentEql(latest, next) &&
        latest.occurrenceCount < kMaxU32) {
      // The result is copied before the update and then patched with the three changed fields, so
      // it mirrors the stored record.
      DiagnosticAppendResult result{latest, false, true};
      // A clock that stepped back must not put the last time before the first.
      const std::int64_t at = std::max(candidate.observedAtMs, latest.firstObservedAtMs);
      latest.lastSourceSequence = sequence;
      latest.lastObservedAtMs = at;
      ++latest.occurrenceCount;
      countUp(store.coalescedCount);
      result.record.lastSourceSequence = sequence;
      result.record.lastObservedAtMs = at;
      result.record.occurrenceCount = latest.occurrenceCount;
      return result;
    }
  }

  DiagnosticAppendResult result{next, false, false};
  // Reserving happens before retention erases anything, so a failed allocation throws with the
  // store untouched.
  store.records.reserve(store.records.size() + 1);

  // At 64 records of this run, the run's oldest goes first. The store-wide bound then drops the
  // store's oldest only if the store is still full, so one append removes at most one record in
  // the shown cases.
  const auto sameRun = [&](const ExecutionDiagnostic& d) { return d.correlation.runId == next.correlation.runId; };
  if (static_cast<std::size_t>(std::count_if(store.records.begin(), store.records.end(), sameRun)) >=
      kMaxDiagnosticsPerRun) {
    dropOldest(store, std::find_if(store.records.begin(), store.records.end(), sameRun));
  }
  if (store.records.size() >= kMaxDiagnosticsPageRecords) dropOldest(store, store.records.begin());
  if (store.nextCursor == kMaxU64) return fail(Error::DiagnosticJournalFull);

  // Post-increment gives the record the current value and advances the store. The maximum value
  // itself is never handed out.
  next.cursor = store.nextCursor++;
  result.record.cursor = next.cursor;
  store.records.push_back(std::move(next));  // room reserved above
  return result;
}

std::uint64_t nextDiagnosticSourceSequence(const ExecutionDiagnosticsPage& store, std::string_view sourceId,
                                           const std::optional<std::string>& executionEpoch) {
  // A stream is the source id together with the execution epoch. With no matching record, highest
  // stays 0 and the result is 1.
  std::uint64_t highest = 0;
  for (const ExecutionDiagnostic& d : store.records) {
    if (d.sourceId == sourceId && optionalStringEql(d.correlation.executionEpoch, executionEpoch)) {
      highest = std::max(highest, d.lastSourceSequence);
    }
  }
  // Returning 0 instead of wrapping signals that the stream has used up its numbers.
  return highest == kMaxU64 ? 0 : highest + 1;
}

}  // namespace orvex::divida
