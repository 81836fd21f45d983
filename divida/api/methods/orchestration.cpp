#include "divida/api/methods/orchestration.h"

#include <type_traits>
#include <variant>

#include "divida/api/params.h"
#include "divida/delegation/orchestration_call.h"
#include "divida/delegation/orchestration_tools.h"
#include "divida/runtime/agent_pool.h"

namespace orvex::divida {

ArmResult runtimeOrchestrationManifestArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  // Checked on every request: a table that no longer matches its digests
  // must never be served as if it did.
  if (!buildOrchestrationManifest()) return armError(kManifestMalformed);
  writeOrchestrationManifest(result);
  return {};
}

namespace {

// What the pool knows of the live agent serving a local session.
LiveAgentLookup liveAgentsOf(DaemonContext& context) {
  if (!context.agentPool) return {};
  return [pool = context.agentPool](std::string_view runtimeSessionId) -> std::optional<LiveAgentProcess> {
    const AgentPoolEntry* entry = findLivePoolEntry(*pool, runtimeSessionId);
    if (entry == nullptr) return std::nullopt;
    return LiveAgentProcess{entry->session.runId, entry->session.runGeneration, entry->session.processInstanceId};
  };
}

// Parks the pool's live agent of a local session; no live agent is a
// binding the call may no longer use.
AgentParker parkerOf(DaemonContext& context) {
  if (!context.agentPool) return {};
  return [pool = context.agentPool, state = context.state](
             std::string_view runtimeSessionId) -> std::expected<void, CallFailure> {
    AgentPoolEntry* entry = findLivePoolEntry(*pool, runtimeSessionId);
    if (entry == nullptr) return std::unexpected(kOrchestrationBindingDenied);
    auto parked = parkAgentForDelegation(*entry, *state);
    if (!parked) return std::unexpected(parked.error());
    if (!*parked) return std::unexpected(kRuntimeRunNotParked);
    return {};
  };
}

}  // namespace

ArmResult runtimeOrchestrationCallArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<OrchestrationCallParams>(request.params);
  if (!params) return armError(params.error());
  OrchestrationCallContext call{*request.context.state, request.context.defaultPolicyDigest,
                                liveAgentsOf(request.context), parkerOf(request.context),
                                &request.context.scheduler};
  // The writer holds the response line up to here; the closing brace of the
  // envelope follows the result.
  const std::size_t envelopeBytes = result.out().size() + 1;
  auto answered = handleOrchestrationCall(call, *params, envelopeBytes, request.nowMs, result);
  if (answered) return {};
  return std::visit(
      [](const auto& failure) -> ArmResult {
        if constexpr (std::is_same_v<std::decay_t<decltype(failure)>, CallRefusal>) {
          return armError(RpcCode{failure.code, failure.errorCode});
        } else {
          return armError(failure);
        }
      },
      answered.error());
}

}  // namespace orvex::divida
