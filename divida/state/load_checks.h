// The checks a loaded document must pass before anything of it is installed:
// the consistency checks of each section and its ledgers, the integrity pass
// over the links between records, and the validation of each stored event.
// Each returns the first failure; a failed check refuses the whole store.
//
// Stateless; run once during start-up.
#pragma once

#include "divida/base/error.h"
#include "divida/records/event_validation.h"  // validateEventRecord, run over every stored event
#include "divida/state/state_document.h"

namespace orvex::divida {

// Tasks and runs, ledgers and their digests, runtime messages and their
// mutations, diagnostics, approvals and proposals. CorruptStore on failure.
Result<void> runConsistencyChecks(const StateDocument& document);

// Links between records: workflows, runs and their authority, routines,
// delegations, joins, human input, continuations and receipts.
Result<void> verifyRestoredState(const StateDocument& document);

}  // namespace orvex::divida
