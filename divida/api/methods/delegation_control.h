// Arms of the delegation control methods: delegation.await,
// delegation.bind_children and delegation.cancel. After the handler's
// change each brings the scheduler in line: the parent run's slot follows
// the run (a waiting parent is held blocked), and bound child runs take the
// limits of their delegation.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult delegationAwaitArm(const MethodRequest& request, json::Writer& result);
ArmResult delegationBindChildrenArm(const MethodRequest& request, json::Writer& result);
ArmResult delegationCancelArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
