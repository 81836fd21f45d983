#include "divida/daemon/daemon_context.h"

namespace orvex::divida {

void releaseDaemonContext(DaemonContext& context) {
  std::lock_guard<std::mutex> lock(context.stateLock);
  // Releasing the pool ends its agent processes; this runs on the serve
  // loop's thread, which owns them.
  context.agentPool.reset();
  context.executionRuntime.runtimeCount = 0;
  context.environment.clear();
}

}  // namespace orvex::divida
