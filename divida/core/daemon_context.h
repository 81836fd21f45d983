// DaemonContext: the one object through which the serve loop, every request
// handler and the service tick reach the daemon's parts. Start-up builds it
// after the store is recovered and releases it when the serve loop returns.
//
// The state lock guards everything reachable from it once the serve loop
// runs; start-up before that is single-threaded and takes no lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "divida/core/durable_state.h"
#include "divida/base/io.h"
#include "divida/core/runtime_config.h"
#include "divida/remote/execution_runtime.h"
#include "divida/runs/event_subscription.h"
#include "divida/runs/scheduler.h"

namespace orvex::divida {

struct AgentPool;

struct DaemonContext {
  Io* io = nullptr;
  std::mutex stateLock;
  DurableState* state = nullptr;
  Scheduler scheduler;
  DefaultPolicyProfile defaultPolicy;
  std::string defaultPolicyDigest;
  ExecutionRuntimeState executionRuntime;
  std::optional<std::string> acpExecutable;
  std::optional<std::string> acpBackend;
  std::vector<std::string> environment;  // the daemon's own; agent children get a filtered copy
  // The agent process pool, or none (then every agent start is refused).
  // Created by the agent runtime at start-up; its entries are released on
  // the serve loop's thread, which owns their processes.
  std::shared_ptr<AgentPool> agentPool;
  EventSubscription eventSubscription;  // the control connection's one event stream
};

// Takes the state lock, releases the agent pool entries and the execution
// runtimes, and frees what the context owns. Cannot fail.
void releaseDaemonContext(DaemonContext& context);

}  // namespace orvex::divida
