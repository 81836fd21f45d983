// The runtime introspection arms: runtime.capabilities describes what the
// daemon can run (its agent adapters and their features, its policy digest
// and the identity of its orchestration manifest); runtime.session.list
// shows the newest runtime session records. Both only read.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include <cstddef>

#include "divida/api/method_arm.h"

namespace orvex::divida {

// runtime.session.list answers at most this many sessions, the newest.
inline constexpr std::size_t kMaxListedRuntimeSessions = 500;

ArmResult runtimeCapabilitiesArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeSessionListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
