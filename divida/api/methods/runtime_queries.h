// The runtime introspection arms: runtime.capabilities describes what the
// daemon can run (its agent adapters and their features, its policy digest
// and the identity of its orchestration manifest); runtime.session.list
// shows the newest runtime session records. Both only read.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "divida/api/method_arm.h"

namespace orvex::divida {

// runtime.session.list answers at most this many sessions, the newest.
inline constexpr std::size_t kMaxListedRuntimeSessions = 500;

// The version and digest (64 lowercase hex digits) of the orchestration
// tool manifest this daemon is built with: the SHA-256 of "1" followed by
// "|<tool name>:<tool digest>" for each of its eight tools in table order.
inline constexpr std::uint32_t kOrchestrationManifestVersion = 1;
inline constexpr std::string_view kOrchestrationManifestDigest =
    "5b0f961a88f20298b340676d9053aa9f064b5db4de450e6f04e68fef2ed46b0d";

ArmResult runtimeCapabilitiesArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeSessionListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
