// The task.submit arm: decode, check the terminal session id, answer a
// repeated idempotency key from its stored admission, then queue space,
// policy checks, the admission pre-check for a terminal-bound submission,
// admission, scheduling and the terminal binding.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult taskSubmitArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
