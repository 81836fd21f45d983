// The check of an execution diagnostic's correlation block, and the two
// comparisons by which the diagnostics store recognises a replayed or a
// repeated event: the same stream, and the same content.
//
// Pure functions; thread-safe.
#pragma once

#include "divida/base/error.h"
#include "divida/records/usage/diagnostic_records.h"

namespace orvex::divida {

// Canonical run, session and process ids, a generation, an optional
// canonical coordinator id, and the execution source, epoch and binding
// digest all present (and well formed) or all absent; else InvalidDiagnostic.
Result<void> validateDiagnosticCorrelation(const DiagnosticCorrelation& correlation);

// Same source id and same execution epoch (absent equals only absent).
bool diagnosticStreamEql(const ExecutionDiagnostic& a, const ExecutionDiagnostic& b);

// Same kind, severity, source, reason, correlation and fields (in order);
// cursor, source id, sequences, summary, times and count are not compared.
bool diagnosticContentEql(const ExecutionDiagnostic& a, const ExecutionDiagnostic& b);

}  // namespace orvex::divida
