// The governed orchestration tool arms: runtime.orchestration.manifest
// answers the daemon's tool manifest after checking the compiled tool table
// against its digests. It reads no state and changes nothing.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

// A tool table that does not hash to its digests, or a caller's manifest
// expectation that cannot be judged.
inline constexpr RpcCode kManifestMalformed{-32064, "manifest_malformed"};

ArmResult runtimeOrchestrationManifestArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
