#include "divida/usage/runtime_diagnostics.h"

namespace orvex::divida {

// Not recorded yet: the diagnostics store's append comes with its own change.
void recordRuntimeDiagnostic(DurableState&, const RuntimeSession&, const RuntimeDiagnosticFacts&, std::int64_t) {}

}  // namespace orvex::divida
