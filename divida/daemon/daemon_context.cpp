#include "divida/daemon/daemon_context.h"

namespace orvex::divida {

void releaseDaemonContext(DaemonContext& context) {
  std::lock_guard<std::mutex> lock(context.stateLock);
  // Releasing the pool ends its agent processes; this runs on the serve
  // loop's thread, which owns them.
  context.agentPool.reset();
  releaseExecutionRuntimes(context.executionRuntime);
  endExecutionSubscription(context.executionRuntime.execution);
  endExecutionSubscription(context.executionRuntime.trace);
  context.environment.clear();
}

void applyProtocolWindows(const ProtocolWindows& windows, DaemonContext& context) {
  context.restartReconciliationWindowMs = windows.restartReconciliationMs;
  context.cancellationConfirmationTimeoutMs = windows.cancellationConfirmationMs;
  context.eventSubscription.keepaliveIntervalMs = windows.keepaliveIntervalSeconds * 1000;
}

}  // namespace orvex::divida
