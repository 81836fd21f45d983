// The delegation arms: delegation.submit stores a delegation (then brings
// workflow steps forward from it), delegation.get and delegation.list read
// them.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult delegationSubmitArm(const MethodRequest& request, json::Writer& result);
ArmResult delegationGetArm(const MethodRequest& request, json::Writer& result);
ArmResult delegationListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
