// The human_input.resolve arm: a client answers a pending human input
// request; the continuation run it makes is handed the scheduler and the
// asking agent's session is closed.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult humanInputResolveArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
