// `status.get`: the run scheduler's load as a status pressure object.
// Reads only; runs under the state lock like every arm.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult statusGetArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
