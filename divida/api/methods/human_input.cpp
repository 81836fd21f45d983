#include "divida/api/methods/human_input.h"

#include "divida/api/params.h"
#include "divida/delegation/human_input.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/runtime_start.h"

namespace orvex::divida {

ArmResult humanInputResolveArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<HumanInputResolveParams>(request.params);
  if (!params) return armError(params.error());
  DaemonContext& context = request.context;
  DurableState& state = *context.state;
  auto resolved = resolveHumanInput(state, *params, request.nowMs);
  if (!resolved) return armError(resolved.error());
  // A replay hands the scheduler over again: a first answer whose
  // scheduling failed gets its continuation scheduled by the repeat.
  if (auto r = scheduleContinuationRun(state, context.scheduler, resolved->request); !r) return armError(r.error());
  if (!resolved->replayed && context.agentPool) {
    // The agent that asked is done with this run; how its session closes
    // does not change the answer.
    if (AgentPoolEntry* entry = findLivePoolEntry(*context.agentPool, resolved->request.runtimeSessionId)) {
      (void)closeRuntimeSession(*entry, state, context.scheduler, request.nowMs);
    }
  }
  writeHumanInputResolveResult(result, *resolved);
  return {};
}

}  // namespace orvex::divida
