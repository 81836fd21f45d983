// The snapshot.get arm: the whole state's projection in one answer.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult snapshotGetArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
