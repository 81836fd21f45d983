// The diagnostics store's append: a new execution diagnostic is checked,
// recognised as a replay of a stored event (nothing changes), folded into
// the latest record when it continues that record's stream with identical
// content, or stored as a new record with the next cursor. Retention keeps
// at most 64 records of one run and 512 in all, dropping the oldest.
//
// Plain functions over the store value; used under the state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/usage/diagnostic_records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxDiagnosticsPerRun = 64;

// What a producer hands to the store. Its texts may be temporary: the
// store copies them.
struct DiagnosticCandidate {
  std::uint32_t schemaVersion = kExecutionDiagnosticSchemaVersion;
  std::string_view sourceId;
  std::uint64_t sourceSequence = 0;
  DiagnosticCorrelation correlation;
  std::span<const DiagnosticField> fields;
  std::int64_t observedAtMs = 0;
  DiagnosticKind kind = DiagnosticKind::RuntimeLifecycle;
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  DiagnosticSource source = DiagnosticSource::Coordinator;
  DiagnosticReason reason = DiagnosticReason::ProcessStarted;
};

// The record that now stands for the candidate (a copy). `replayed`: the
// candidate repeated a stored event and nothing changed. `coalesced`: the
// candidate was folded into the latest record, or (on a replay) the record
// stands for two or more events.
struct DiagnosticAppendResult {
  ExecutionDiagnostic record;
  bool replayed = false;
  bool coalesced = false;
};

// InvalidDiagnostic (the candidate or its correlation), DiagnosticReplayMismatch
// (a sequence of the stream already covered by other content; nothing
// changed), DiagnosticJournalFull (no cursor left; what retention dropped
// stays dropped). Running out of memory throws with nothing changed.
Result<DiagnosticAppendResult> appendExecutionDiagnostic(ExecutionDiagnosticsPage& store,
                                                         const DiagnosticCandidate& candidate);

// The sequence a diagnostic of the stream (`sourceId`, `executionEpoch`)
// takes when its producer has none: one above the highest sequence any
// stored record of that stream covers, 1 for a stream with none. So no
// stored record covers it, and a repeat of the latest record continues it.
// 0 (which the append refuses) when the stream has used up its numbers.
std::uint64_t nextDiagnosticSourceSequence(const ExecutionDiagnosticsPage& store, std::string_view sourceId,
                                           const std::optional<std::string>& executionEpoch);

}  // namespace orvex::divida
