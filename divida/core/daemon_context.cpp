#include "divida/core/daemon_context.h"

namespace orvex::divida {

void releaseDaemonContext(DaemonContext& context) {
  std::lock_guard<std::mutex> lock(context.stateLock);
  // Agent processes and execution runtimes are released here once the
  // runtime subsystems own any; until then there is nothing to end.
  context.agentPool = AgentPool{};
  context.executionRuntime.runtimeCount = 0;
  context.environment.clear();
}

}  // namespace orvex::divida
