// The credential binding arms: credential_binding.apply records the
// credential a client bound a run to and refreshes the run's scheduler slot
// from its lineage; credential_binding.list pages through the ledger.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult credentialBindingApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult credentialBindingListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
