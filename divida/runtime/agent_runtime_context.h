// AgentRuntimeContext: the parts of the daemon that starting, closing and
// pumping agent sessions work with. The daemon's context is one (it adds
// the state lock, the event stream and the execution runtimes); start-up
// fills it after the store is recovered.
//
// Not thread-safe: the serve loop's thread, state lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "divida/base/io.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runs/policy_profile.h"
#include "divida/runs/scheduler.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

struct AgentPool;

struct AgentRuntimeContext {
  Io* io = nullptr;
  DurableState* state = nullptr;
  Scheduler scheduler;
  DefaultPolicyProfile defaultPolicy;
  std::string defaultPolicyDigest;
  std::optional<std::string> acpExecutable;
  std::optional<std::string> acpBackend;
  std::vector<std::string> environment;  // the daemon's own; agent children get a filtered copy
  // How long an agent has to confirm a session/cancel; every agent launched
  // carries it.
  std::int64_t cancellationConfirmationTimeoutMs = kCancellationConfirmationTimeoutMs;
  // The agent process pool, or none (then every agent start is refused).
  // Created by the agent runtime at start-up; its entries are released on
  // the serve loop's thread, which owns their processes.
  std::shared_ptr<AgentPool> agentPool;
};

}  // namespace orvex::divida
