// The steps of the integrity pass over a loaded document, one function per
// group of collections, in the order verifyRestoredState runs them. Each
// returns CorruptStore at the first violation it finds and changes nothing.
//
// Internal to the load checks; single-threaded (start-up).
#pragma once

#include "divida/base/error.h"
#include "divida/state/load_lookups.h"
#include "divida/state/load_refusal.h"

namespace orvex::divida::integrity {

// Workflow definitions, attachments, runs, workflow runs and step runs.
Result<void> checkWorkflowDefinitions(const LoadLookups& l);
Result<void> checkWorkflowAttachments(const LoadLookups& l);
Result<void> checkRuns(const LoadLookups& l);
Result<void> checkWorkflowRuns(const LoadLookups& l);
Result<void> checkWorkflowStepRuns(const LoadLookups& l);

// Routine attachments, states, their pairing, and firings.
Result<void> checkRoutines(const LoadLookups& l);

// Delegations and delegation joins.
Result<void> checkDelegations(const LoadLookups& l);
Result<void> checkDelegationJoins(const LoadLookups& l);

// Human input requests, continuation runs and orchestration receipts.
Result<void> checkHumanInputRequests(const LoadLookups& l);
Result<void> checkContinuationRuns(const LoadLookups& l);
Result<void> checkOrchestrationReceipts(const LoadLookups& l);

// The pass's one error.
inline std::unexpected<Error> violation(std::source_location where = std::source_location::current()) {
  return refuseLoad(where);
}

}  // namespace orvex::divida::integrity
