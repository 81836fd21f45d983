/*
 * Serves status.get by checking the protocol params and writing the scheduler's pressure as of the
 * request time.
 */
#include "divida/api/methods/status.h"

#include "divida/api/params.h"
#include "divida/runs/status_pressure.h"

namespace orvex::divida {

ArmResult statusGetArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  writeStatusPressure(result, computeStatusPressure(request.context.scheduler, request.nowMs));
  return {};
}

}  // namespace orvex::divida
