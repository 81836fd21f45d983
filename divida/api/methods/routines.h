// The routine arms: routine_attachment.apply stores one routine attachment
// revision, disabled, under an idempotency key; routine.enable and
// routine.disable switch one revision on or off; routine.observe fires a
// routine for one occurrence of its source; routine.catch_up settles the
// occurrences a schedule routine missed; routine.list answers the stored
// revisions, their states and their firings.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult routineAttachmentApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult routineEnableArm(const MethodRequest& request, json::Writer& result);
ArmResult routineDisableArm(const MethodRequest& request, json::Writer& result);
ArmResult routineObserveArm(const MethodRequest& request, json::Writer& result);
ArmResult routineCatchUpArm(const MethodRequest& request, json::Writer& result);
ArmResult routineListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
