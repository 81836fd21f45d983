// The request drivers of one agent pool entry: initialize the agent, open a
// fresh agent session or restore an earlier one (resume, or load with its
// replay discarded and a new session opened), begin a turn and send a
// prompt, and wait for a reply or for the open prompt before closing.
// Each publishes the runtime session state it reaches.
//
// Not thread-safe: serve loop thread (the entry's client's owner), state
// lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "divida/base/error.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/orchestration_mcp_config.h"
#include "divida/runtime/runtime_session_context.h"

namespace orvex::divida {

// awaitAcpResponse, then the reply taken from its pending request; a reply
// with an `error` member fails with AcpRequestRejected.
Result<json::Value> awaitAcpResult(AgentPoolEntry& entry, std::int64_t requestId);
// Waits for the entry's open session/prompt reply, if any, and drops it.
Result<void> awaitOpenPrompt(AgentPoolEntry& entry);

// The capability snapshot of an agent that answered initialize with `caps`.
CapabilitySnapshot agentCapabilitySnapshot(std::string_view executableVersion, TerminalMode terminalMode,
                                           const AgentCapabilities& caps);

// `state` holds the entry's run and runtime session; `scheduler` places the
// run and has its slot settled after each step that may move the run.
Result<CapabilitySnapshot> initializeAgent(AgentPoolEntry& entry, DurableState& state, std::uint8_t protocolVersion);
Result<void> openAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::string_view cwd,
                              const std::optional<OrchestrationMcpConfig>& mcp,
                              std::optional<std::string_view> replacedBackendSessionId, std::int64_t nowMs);
Result<void> restoreAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                 std::string_view backendSessionId, std::string_view cwd,
                                 const std::optional<OrchestrationMcpConfig>& mcp, std::int64_t nowMs);
Result<void> beginRuntimeTurn(const RuntimeSessionContext& context, std::int64_t nowMs);
// The prompt's request id; the reply is awaited later or taken by the tick.
Result<std::int64_t> promptAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                        std::string_view prompt, std::int64_t nowMs);

}  // namespace orvex::divida
