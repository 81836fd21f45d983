/*
 * Carries out one tool call as one developer API request. A catalog tool with a route goes through
 * translateToolCall; an application tool without one takes its method and capability from
 * appToolRoutes. create runs once, before any call, and picks the mode. With no runtime variables,
 * each call opens its own discovered connection; otherwise the runtime connection is kept and only
 * admitted names may be called.
 */
#include "mcp/session/tool_session.h"

#include <cstdlib>

#include "mcp/devapi/text_screens.h"
#include "mcp/tools/application_tools.h"
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

using Error = OrvexDeveloperAPIClientError;

// The value is copied into a string, so it stays valid after create calls unsetenv.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// One connection by discovery for one call: hello as request 1, the call as
// request 2, closed on return.
std::expected<json::Value, Error> callOnce(const std::string& method, const std::string& capability,
                                           json::Value params) {
  auto client = OrvexDeveloperAPIClient::connectDeveloperAPI({capability});
  if (!client) return std::unexpected(client.error());
  return (*client)->callDeveloperAPI(method, std::move(params));
}

bool tracksTerminal(std::string_view name) {
  return name == "orvex_task_submit" || name == "orvex_run_complete";
}

}  // namespace

// Example: workflow_start with {"x":1} has no key renames and wraps its call as workflow_start,
// giving {"call":{"workflow_start":{"x":1}}}. An application tool has no route and yields nothing.
std::optional<TranslatedCall> translateToolCall(std::string_view name, json::Value arguments) {
  const OrvexMCPTool* tool = findTool(name);
  if (tool == nullptr || !tool->route) return std::nullopt;
  const OrvexMCPToolRoute& route = *tool->route;
  json::Value params = renameArgumentKeys(std::move(arguments), route.argumentKeys);
  if (route.orchestrationCall) {
    params = json::Value::object(
        {{"call", json::Value::object({{*route.orchestrationCall, std::move(params)}})}});
  }
  return TranslatedCall{route.method, route.capability, std::move(params)};
}

OrvexMCPToolSession::Result OrvexMCPToolSession::create() {
  std::unique_ptr<OrvexMCPToolSession> session(new OrvexMCPToolSession());
  const std::optional<std::string> capability = environmentValue(kRuntimeCapabilityVariable);
  const std::optional<std::string> socketPath = environmentValue(kRuntimeSocketVariable);
  // With neither variable set the session is normal: nothing is removed, and allowedToolNames
  // stays absent.
  if (!capability && !socketPath) return session;

  // The capability is a credential: nothing this process starts may see it.
  ::unsetenv(kRuntimeCapabilityVariable);
  ::unsetenv(kRuntimeSocketVariable);
  // Both variables are already removed even when exactly one of them was set.
  if (!capability || !socketPath) {
    return std::unexpected(Error::invalidResponse(kIncompleteAdmittedConnection));
  }
  // The capability must be exactly 64 lowercase hex bytes.
  if (capability->size() != kRuntimeCapabilityBytes || containsNonLowercaseHexByte(*capability) ||
      !isUsableSocketPath(*socketPath)) {
    return std::unexpected(Error::invalidResponse(kInvalidAdmittedConnection));
  }
  auto client =
      OrvexDeveloperAPIClient::connectDeveloperAPI(*socketPath, *capability, {kRuntimeCallCapability});
  if (!client) return std::unexpected(client.error());
  session->agentRuntimeClient_ = std::move(*client);
  session->allowedToolNames_ = admittedToolNames();
  return session;
}

std::expected<json::Value, Error> OrvexMCPToolSession::callTool(std::string_view name,
                                                                json::Value arguments) {
  const bool admitted = agentRuntimeClient_ != nullptr;
  const OrvexMCPTool* tool = findTool(name);
  if (tool != nullptr && tool->route) {
    TranslatedCall call = *translateToolCall(name, std::move(arguments));
    if (admitted) {
      // Sends only routes that use the runtime capability and names in the visible set; anything
      // else is refused before any request.
      if (call.capability != kRuntimeCallCapability || !allowedToolNames_ ||
          !allowedToolNames_->contains(name)) {
        return std::unexpected(Error::invalidResponse(kToolUnavailableToRun));
      }
      return agentRuntimeClient_->callDeveloperAPI(call.method, std::move(call.params));
    }
    if (tracksTerminal(name)) {
      const std::optional<std::string> shellId = environmentValue(kShellIdVariable);
      // The shell id must be 32 lowercase hex bytes.
      if (!shellId || shellId->size() != kShellIdBytes || containsNonLowercaseHexByte(*shellId)) {
        return std::unexpected(Error::invalidResponse(kTaskTrackingNeedsTerminal));
      }
      // Any zuzaSessionId the caller gave is replaced by the shell id; params that are not an
      // object go out unchanged.
      if (call.params.kind() == json::Value::Kind::Object) {
        std::erase_if(call.params.asObject(),
                      [](const json::Member& m) { return m.first == "zuzaSessionId"; });
        call.params.set("zuzaSessionId", json::Value::string(*shellId));
      }
    }
    return callOnce(call.method, call.capability, std::move(call.params));
  }
  // Application tools are reachable only in a normal session; in an admitted run their names end
  // in the unknown-tool error.
  if (!admitted) {
    const auto& routes = appToolRoutes();
    if (auto it = routes.find(name); it != routes.end()) {
      return callOnce(it->second.method, it->second.capability,
                      appToolArguments(name, std::move(arguments)));
    }
  }
  return std::unexpected(Error::invalidResponse("unknown MCP tool " + std::string(name)));
}

}  // namespace orvex::mcp
