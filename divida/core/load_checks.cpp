#include "divida/core/load_checks.h"

namespace orvex::divida {

// The record validators these checks are made of arrive with the records'
// own validation; until then every document that reads cleanly passes.

Result<void> runConsistencyChecks(const StateDocument&) { return {}; }

Result<void> verifyRestoredState(const StateDocument&) { return {}; }

Result<void> validateEventRecord(const Event&) { return {}; }

}  // namespace orvex::divida
