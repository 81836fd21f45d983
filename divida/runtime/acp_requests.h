// What the daemon says to an ACP agent: the initialize request, the session
// requests (new, load, resume, prompt, close) and the cancel notification,
// each one compact JSON-RPC line with its members in a fixed order, written
// with the client's bounded frame write; the wait for a request's reply; the
// end of a replay quarantine; and the timer that ends an agent whose
// cancellation is never confirmed.
//
// Every sending operation leaves no pending request behind when it fails
// and changes a session only after its line was written.
//
// Thread-safety: as ProcessClient, owner thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/base/error.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/orchestration_mcp_config.h"

namespace orvex::divida {

inline constexpr std::int64_t kAgentReplyTimeoutMs = 30'000;
inline constexpr std::string_view kAcpClientName = "orvex-divida";
inline constexpr std::string_view kAcpClientTitle = "Orvex divida";
inline constexpr std::string_view kAcpClientVersion = "0.2.0";
inline constexpr std::string_view kOrchestrationServerName = "orvex-orchestration";

// The lines, for a request id already registered.
std::string acpInitializeLine(std::int64_t id, std::uint8_t protocolVersion);
std::string acpSessionNewLine(std::int64_t id, std::uint8_t protocolVersion, std::string_view cwd,
                              const std::optional<OrchestrationMcpConfig>& mcp);
std::string acpSessionLoadLine(std::int64_t id, std::string_view sessionId, std::string_view cwd);
std::string acpSessionResumeLine(std::int64_t id, std::uint8_t protocolVersion, std::string_view sessionId,
                                 std::string_view cwd, bool replay, const std::optional<OrchestrationMcpConfig>& mcp);
std::string acpSessionPromptLine(std::int64_t id, std::string_view sessionId, std::string_view prompt,
                                 bool contentKeyed);
std::string acpSessionCloseLine(std::int64_t id, std::string_view sessionId);
std::string acpSessionCancelLine(std::string_view sessionId);

// Sending; each returns the request id.
Result<std::int64_t> acpInitialize(ProcessClient& client, std::uint8_t protocolVersion);
Result<std::int64_t> acpSessionNew(ProcessClient& client, std::uint8_t protocolVersion, std::string_view cwd,
                                   const std::optional<OrchestrationMcpConfig>& mcp);
Result<std::int64_t> acpSessionLoad(ProcessClient& client, std::string_view sessionId, std::string_view cwd);
Result<std::int64_t> sendSessionResume(ProcessClient& client, std::uint8_t protocolVersion,
                                       std::string_view sessionId, std::string_view cwd, bool replayRequested,
                                       const std::optional<OrchestrationMcpConfig>& mcp);
Result<std::int64_t> sendSessionPrompt(ProcessClient& client, std::string_view sessionId, std::string_view prompt);
Result<std::int64_t> sendSessionClose(ProcessClient& client, std::string_view sessionId);
Result<void> sendSessionCancel(ProcessClient& client, std::string_view sessionId);

// Drops a quarantined session with everything it queued.
Result<void> endReplayQuarantine(ProcessClient& client, std::string_view sessionId);
// Ends the sessions whose cancellation was not confirmed in time, and then
// the whole agent; the number of sessions ended.
Result<std::uint64_t> expireCancellationConfirmations(ProcessClient& client, std::int64_t nowMs);

// Handles the agent's lines until request `requestId` has its reply, at most
// kAgentReplyTimeoutMs; the reply stays owned by the pending request.
Result<const json::Value*> awaitAcpResponse(ProcessClient& client, std::int64_t requestId);

}  // namespace orvex::divida
