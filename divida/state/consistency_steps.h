// The consistency checks of a loaded document, one function per group of
// sections, in the order runConsistencyChecks runs them. Each answers
// CorruptStore at the first failed check; the report digests of the two
// ledgers pass their own errors on unchanged.
//
// Internal to the load checks; single-threaded (start-up).
#pragma once

#include "divida/base/error.h"
#include "divida/state/load_lookups.h"
#include "divida/state/load_refusal.h"

namespace orvex::divida::consistency {

// Tasks and runs name each other.
Result<void> checkTasksAndRuns(const LoadLookups& l);

// Ledger counters, credential bindings, runs with a binding, usage records
// and the replay entries of both ledgers.
Result<void> checkLedgers(const LoadLookups& l);

// Runtime sessions, runtime messages with their mutations, and the
// execution diagnostics page.
Result<void> checkRuntime(const LoadLookups& l);

// Approvals, with the workflow proposals and runtime deliveries they carry.
Result<void> checkApprovals(const LoadLookups& l);

inline std::unexpected<Error> violation(std::source_location where = std::source_location::current()) {
  return refuseLoad(where);
}

}  // namespace orvex::divida::consistency
