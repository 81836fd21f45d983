// recordRuntimeDiagnostic: one execution diagnostic about a runtime session,
// recorded after a runtime request's outcome (an agent started or closed, a
// remote observation out of order or replayed, a remote agent lost, a
// permission decided) and committed on its own.
//
// Best effort: it never changes the answer of the request that caused it,
// and every reason not to record (durability lost, the run gone or of
// another generation, the stored session no longer agreeing with `session`,
// a store error, a repeat the store already holds) is silent.
//
// Used under the state lock on the serve loop's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "divida/records/remote/records.h"
#include "divida/records/usage/diagnostic_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

struct RuntimeDiagnosticFacts {
  DiagnosticKind kind = DiagnosticKind::RuntimeLifecycle;
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  DiagnosticSource source = DiagnosticSource::Coordinator;
  DiagnosticReason reason = DiagnosticReason::ProcessStarted;
  std::span<const DiagnosticField> fields;     // at most 8
  std::optional<std::uint64_t> sourceSequence;  // e.g. the observation's sequence
};

void recordRuntimeDiagnostic(DurableState& state, const RuntimeSession& session, const RuntimeDiagnosticFacts& facts,
                             std::int64_t nowMs);

}  // namespace orvex::divida
