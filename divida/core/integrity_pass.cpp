#include "divida/core/load_checks.h"

namespace orvex::divida {

// Filled in with the record validators; until then a document that reads
// cleanly passes.
Result<void> verifyRestoredState(const StateDocument&) { return {}; }

}  // namespace orvex::divida
