// DaemonContext: the one object through which the serve loop, every request
// handler and the service tick reach the daemon's parts: what the agent
// runtime works with, plus the state lock, the execution runtimes and the
// event stream. Start-up builds it after the store is recovered and
// releases it when the serve loop returns.
//
// The state lock guards everything reachable from it once the serve loop
// runs; start-up before that is single-threaded and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/base/io.h"
#include "divida/daemon/protocol_windows.h"
#include "divida/runtime/agent_runtime_context.h"
#include "divida/execution/execution_runtime.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {

struct DaemonContext : AgentRuntimeContext {
  std::mutex stateLock;
  ExecutionRuntimeTable executionRuntime;
  EventSubscription eventSubscription;  // the control connection's one event stream
  // How long a reconciling run waits for its terminal (ProtocolWindows).
  std::int64_t restartReconciliationWindowMs = kRestartReconciliationWindowMs;
};

// Puts the windows where the code that waits them out reads them: the
// service tick, every agent launched from now on and the event stream. Runs
// on start-up's thread, before the serve loop starts.
void applyProtocolWindows(const ProtocolWindows& windows, DaemonContext& context);

// Takes the state lock, releases the agent pool entries and the execution
// runtimes, and frees what the context owns. Cannot fail.
void releaseDaemonContext(DaemonContext& context);

}  // namespace orvex::divida
