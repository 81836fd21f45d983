// One MCP message in, at most one reply out. Checks the JSON-RPC 2.0
// envelope, answers initialize, ping, tools/list and tools/call, ignores
// notifications, and reports failures as JSON-RPC errors (malformed
// messages, unknown methods, bad tools/call params) or as failed tool
// results (everything that goes wrong with a call itself). Holds no state:
// every message stands on its own, and nothing requires initialize first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/session/tool_session.h"

namespace orvex::mcp {

inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// The reply's bytes (compact JSON, sorted keys, no line feed), or nothing
// when no reply is due. Never fails.
std::optional<std::string> handleMCPMessage(std::string_view message,
                                            const std::optional<ToolNames>& allowedToolNames,
                                            ToolCaller& session);

// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"};
// `idJson` is the id already written as JSON ("null" when there is none).
std::string mcpErrorResponse(std::string_view idJson, int code, std::string_view message);

// A result reply holding a failed tool result with `message`.
std::string mcpToolErrorResult(std::string_view idJson, std::string_view message);

}  // namespace orvex::mcp
