// runtime.acp.start and runtime.acp.close: starting an agent session for a
// run (checks of the run, its credential binding and the workspace access,
// the child environment, the backend probe, the launch keys, a process
// from the pool, the handshake, the agent session and the first prompt),
// and closing the runtime session of a finished run (its process released,
// or put idle in the pool for reuse).
//
// Not thread-safe: serve loop thread, state lock held; both block that
// thread while they wait for the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/remote/records.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/agent_runtime_context.h"
#include "divida/runtime/child_environment.h"
#include "divida/runtime/orchestration_mcp_config.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxInitialPromptBytes = 262'144;
inline constexpr std::size_t kMaxCwdBytes = 4096;

struct AcpStartRequest {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string cwd;
  std::string initialPrompt;
  std::optional<std::string> resumeBackendSessionId;
  std::optional<std::vector<EnvironmentEntry>> environment;
  bool orchestrationMcpPresent = false;
  std::uint64_t acpProtocolVersion = 0;
  WorkspaceAccess workspaceAccess = WorkspaceAccess::Writable;
};

struct AcpCloseRequest {
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
};

Result<RuntimeSession> startAcpRuntime(AgentRuntimeContext& context, const AcpStartRequest& request, std::int64_t nowMs);
Result<RuntimeSession> closeAcpRuntime(AgentRuntimeContext& context, const AcpCloseRequest& request, std::int64_t nowMs);

// Whether the entry's agent offers session/close; without it a session is
// closed by ending the agent's process.
bool agentClosesSessions(const AgentPoolEntry& entry);
// Both act on the entry's run and runtime session in `state` and settle the
// run's slot in `scheduler` when the agent is lost.
Result<void> closeOrParkPoolEntry(AgentPool& pool, AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                  std::int64_t nowMs);
Result<void> closeRuntimeSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::int64_t nowMs);
Result<RuntimeSessionState> clientSessionState(const ProcessClient& client, std::string_view backendSessionId);
Result<void> dropClosedClientSession(ProcessClient& client, std::string_view backendSessionId);

}  // namespace orvex::divida
