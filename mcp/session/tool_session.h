// The process's one tool session, made from the environment before the
// first input line. A normal session offers every tool and opens one
// developer API connection per call, by discovery, asking for exactly the
// capability of the call's route. An admitted run (the daemon handed the
// agent a runtime socket and capability) offers only the governed tools and
// sends their calls over one connection to the runtime socket, opened at
// start and kept for the life of the process.
//
// Thread-safety: one thread; each call completes before the next.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "mcp/devapi/client.h"
#include "mcp/devapi/client_error.h"

namespace orvex::mcp {

inline constexpr const char* kRuntimeSocketVariable = "ORVEX_AGENT_RUNTIME_SOCKET_PATH";
inline constexpr const char* kRuntimeCapabilityVariable = "ORVEX_AGENT_RUNTIME_CAPABILITY";
inline constexpr const char* kShellIdVariable = "ORVEX_SHELL_ID";
inline constexpr std::size_t kRuntimeCapabilityBytes = 64;
inline constexpr std::size_t kShellIdBytes = 32;
inline constexpr const char* kRuntimeCallCapability = "orchestration.runtime.call";

inline constexpr const char* kIncompleteAdmittedConnection = "incomplete admitted-agent connection";
inline constexpr const char* kInvalidAdmittedConnection = "invalid admitted-agent connection";
inline constexpr const char* kToolUnavailableToRun = "tool is unavailable to this admitted agent run";
inline constexpr const char* kTaskTrackingNeedsTerminal =
    "task tracking requires an agent launched in an Orvex terminal";

using ToolNames = std::set<std::string, std::less<>>;

// What the message handler needs of a session: which tools are visible and
// how a call of one is carried out.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // Absent in a normal session: every tool is visible.
  virtual const std::optional<ToolNames>& allowedToolNames() const = 0;
  virtual std::expected<json::Value, OrvexDeveloperAPIClientError> callTool(
      std::string_view name, json::Value arguments) = 0;
};

// A routed call, ready to send.
struct TranslatedCall {
  std::string method;
  std::string capability;
  json::Value params;
};

// The route of the first catalog tool named `name`, applied to the
// arguments; nothing when no catalog tool has that name or it has no route.
std::optional<TranslatedCall> translateToolCall(std::string_view name, json::Value arguments);

class OrvexMCPToolSession final : public ToolCaller {
 public:
  using Result = std::expected<std::unique_ptr<OrvexMCPToolSession>, OrvexDeveloperAPIClientError>;

  // Reads the runtime variables (and removes them from the environment);
  // in an admitted run, opens the runtime connection.
  static Result create();

  const std::optional<ToolNames>& allowedToolNames() const override { return allowedToolNames_; }
  std::expected<json::Value, OrvexDeveloperAPIClientError> callTool(std::string_view name,
                                                                    json::Value arguments) override;

 private:
  OrvexMCPToolSession() = default;

  std::optional<ToolNames> allowedToolNames_;
  std::unique_ptr<OrvexDeveloperAPIClient> agentRuntimeClient_;
};

}  // namespace orvex::mcp
