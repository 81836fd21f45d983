// The governed orchestration tool arms: runtime.orchestration.manifest
// answers the daemon's tool manifest after checking the compiled tool table
// against its digests (it reads no state and changes nothing);
// runtime.orchestration.call answers one governed tool call.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

// A tool table that does not hash to its digests, or a caller's manifest
// expectation that cannot be judged.
inline constexpr RpcCode kManifestMalformed{-32064, "manifest_malformed"};

ArmResult runtimeOrchestrationManifestArm(const MethodRequest& request, json::Writer& result);
// runtime.orchestration.call: decodes the call and hands it to the
// orchestration call handler, which checks it, carries it out and writes
// the tool's result. Its refusals keep their own codes and texts.
ArmResult runtimeOrchestrationCallArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
