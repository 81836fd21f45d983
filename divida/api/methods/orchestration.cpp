#include "divida/api/methods/orchestration.h"

#include "divida/api/params.h"
#include "divida/delegation/orchestration_tools.h"

namespace orvex::divida {

ArmResult runtimeOrchestrationManifestArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  // Checked on every request: a table that no longer matches its digests
  // must never be served as if it did.
  if (!buildOrchestrationManifest()) return armError(kManifestMalformed);
  writeOrchestrationManifest(result);
  return {};
}

}  // namespace orvex::divida
