// The ACP runtime arms: runtime.acp.start starts a coding agent for one run
// and answers the run with its runtime session; runtime.acp.close closes
// the runtime session of a finished run and answers the session.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult runtimeAcpStartArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeAcpCloseArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
