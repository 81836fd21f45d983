// The approval.resolve arm: decides an approval when the client presents
// the bindings it was shown (nonce, run generation, payload digest), then,
// for an approval an agent waits for, hands the decision to the agent at
// once when the daemon has its agent pool. The decision is committed before
// the hand-over, so a failed hand-over is not the client's error: the
// answer shows the approval as it then stands.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult approvalResolveArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
