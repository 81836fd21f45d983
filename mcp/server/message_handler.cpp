/*
 * Answers one MCP line. handleMCPMessage parses it, checks the JSON-RPC envelope, drops
 * notifications and messages without an id, and dispatches initialize, ping, tools/list and
 * tools/call. Replies are spliced as strings around the request's id in compact form. Protocol
 * faults become JSON-RPC error objects, while a tool failure or a hidden tool becomes a successful
 * result with isError true. The optional allowed-name set filters both the tool list and calls,
 * and its presence selects the instructions initialize sends.
 */
#include "mcp/server/message_handler.h"

#include <array>

#include "mcp/devapi/wire_json.h"
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

// The standard JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// A requested version is echoed back only when it is in this list; any other value gets
// kDefaultProtocolVersion.
constexpr std::array<std::string_view, 3> kAcceptedProtocolVersions{
    "2025-06-18", "2025-03-26", "2024-11-05"};

constexpr const char* kNormalInstructions =
    "Use Orvex tools when work should appear in the Orvex UI or run through Orvex's configured "
    "remote hosts. List hosts and workspaces before choosing identifiers. Session stop is "
    "destructive and should only be used when the user requested it.";
constexpr const char* kAdmittedInstructions =
    "Use only the governed Orvex orchestration tools exposed for this exact admitted run. Divida "
    "validates every workflow, delegation, artifact, checkpoint, and human-input request against "
    "the immutable run fence.";

// Keys are written as id, jsonrpc, result, the same sorted order compactJson uses. resultJson must
// already be one complete JSON value.
std::string resultReply(std::string_view idJson, std::string_view resultJson) {
  std::string out;
  // The fixed text is 33 bytes ({"id": is 6, ,"jsonrpc":"2.0","result": is 26, and the closing
  // brace is 1), so 40 covers it.
  out.reserve(idJson.size() + resultJson.size() + 40);
  out.append("{\"id\":").append(idJson).append(",\"jsonrpc\":\"2.0\",\"result\":");
  out.append(resultJson).push_back('}');
  return out;
}

json::Value textContent(std::string text) {
  return json::Value::array({json::Value::object(
      {{"type", json::Value::string("text")}, {"text", json::Value::string(std::move(text))}})});
}

// Example: "2025-03-26" is echoed back, while a non-string or unlisted version leaves the default
// in place.
std::string initializeResult(const json::Value* params, bool admitted) {
  std::string_view version = kDefaultProtocolVersion;
  if (params != nullptr) {
    const json::Value* requested = params->find("protocolVersion");
    if (requested != nullptr && requested->kind() == json::Value::Kind::String) {
      for (std::string_view accepted : kAcceptedProtocolVersions) {
        if (requested->asString() == accepted) version = accepted;
      }
    }
  }
  json::Value result = json::Value::object({
      {"protocolVersion", json::Value::string(std::string(version))},
      {"capabilities",
       json::Value::object(
           {{"tools", json::Value::object({{"listChanged", json::Value::boolean(false)}})}})},
      {"serverInfo", json::Value::object({{"name", json::Value::string("orvex")},
                                          {"title", json::Value::string("Orvex")},
                                          {"version", json::Value::string("1.0.0")}})},
      {"instructions", json::Value::string(admitted ? kAdmittedInstructions : kNormalInstructions)},
  });
  return compactJson(result);
}

std::string toolsListResult(const std::optional<ToolNames>& allowed) {
  auto build = [&] {
    json::Array entries;
    for (const OrvexMCPTool& tool : toolCatalog()) {
      if (!allowed || allowed->contains(tool.name)) entries.push_back(listEntry(tool));
    }
    return compactJson(json::Value::object({{"tools", json::Value::array(std::move(entries))}}));
  };
  if (!allowed) {
    // The whole catalog never changes: written once.
    static const std::string everyTool = build();
    return everyTool;
  }
  return build();
}

// A name missing from the catalog stays hidden even when the allowed set names it.
bool isVisible(std::string_view name, const std::optional<ToolNames>& allowed) {
  if (findTool(name) == nullptr) return false;
  return !allowed || allowed->contains(name);
}

std::string callToolReply(std::string_view idJson, const json::Value* params,
                          const std::optional<ToolNames>& allowed, ToolCaller& session) {
  // Every shape fault in params gets the same -32602 reply.
  if (params == nullptr || params->kind() != json::Value::Kind::Object) {
    return mcpErrorResponse(idJson, kInvalidParams, "Invalid params");
  }
  const json::Value* name = params->find("name");
  if (name == nullptr || name->kind() != json::Value::Kind::String) {
    return mcpErrorResponse(idJson, kInvalidParams, "Invalid params");
  }
  // A missing arguments member becomes an empty object, so the tool always receives an object.
  json::Value arguments = json::Value::object();
  if (const json::Value* given = params->find("arguments"); given != nullptr) {
    if (given->kind() != json::Value::Kind::Object) {
      return mcpErrorResponse(idJson, kInvalidParams, "Invalid params");
    }
    arguments = *given;
  }
  const std::string& toolName = name->asString();
  // A hidden tool and an unknown tool get the same tool error, so the client cannot tell them
  // apart.
  if (!isVisible(toolName, allowed)) {
    return mcpToolErrorResult(idJson, "Unknown Orvex tool: " + toolName);
  }
  auto outcome = session.callTool(toolName, std::move(arguments));
  if (!outcome) return mcpToolErrorResult(idJson, outcome.error().description());
  // Any result is a success, scalars included; only an object can be the
  // structured content, which MCP clients check to be an object.
  json::Value result = json::Value::object({
      {"content", textContent(indentedJson(*outcome))},
      {"isError", json::Value::boolean(false)},
  });
  // Example: a tool returning 5 gets the content text "5" and no structuredContent.
  if (outcome->kind() == json::Value::Kind::Object) {
    result.set("structuredContent", std::move(*outcome));
  }
  return resultReply(idJson, compactJson(result));
}

}  // namespace

// The error object is compacted on its own so that code and message are serialized by the writer,
// with its escaping.
std::string mcpErrorResponse(std::string_view idJson, int code, std::string_view message) {
  json::Value error = json::Value::object({{"code", json::Value::integer(code)},
                                           {"message", json::Value::string(std::string(message))}});
  std::string out = "{\"error\":" + compactJson(error) + ",\"id\":";
  out.append(idJson).append(",\"jsonrpc\":\"2.0\"}");
  return out;
}

std::string mcpToolErrorResult(std::string_view idJson, std::string_view message) {
  json::Value result = json::Value::object({
      {"content", textContent(std::string(message))},
      {"isError", json::Value::boolean(true)},
  });
  return resultReply(idJson, compactJson(result));
}

std::optional<std::string> handleMCPMessage(std::string_view message,
                                            const std::optional<ToolNames>& allowedToolNames,
                                            ToolCaller& session) {
  auto parsed = parseStructuredJson(message);
  // No id can be read from unparsable text, so the reply carries id null. A scalar top level such
  // as "5" also lands here, as -32700.
  if (!parsed) return mcpErrorResponse("null", kParseError, "Parse error");
  // A top-level array such as "[1]" parses but is not a request: -32600 with id null.
  if (parsed->kind() != json::Value::Kind::Object) {
    return mcpErrorResponse("null", kInvalidRequest, "Invalid Request");
  }
  const json::Value& request = *parsed;
  const json::Value* id = request.find("id");
  // The id is echoed in compact form, whatever its JSON kind.
  const std::string idJson = id != nullptr ? compactJson(*id) : "null";
  const json::Value* version = request.find("jsonrpc");
  const json::Value* method = request.find("method");
  if (version == nullptr || version->kind() != json::Value::Kind::String ||
      version->asString() != "2.0" || method == nullptr ||
      method->kind() != json::Value::Kind::String) {
    return mcpErrorResponse(idJson, kInvalidRequest, "Invalid Request");
  }
  const std::string& name = method->asString();
  // A valid envelope whose method starts with notifications/ gets no reply, even when it carries
  // an id.
  if (name.starts_with("notifications/")) return std::nullopt;
  // Any other message without an id is treated as a notification and gets no reply.
  if (id == nullptr) return std::nullopt;

  const json::Value* params = request.find("params");
  if (name == "initialize") {
    return resultReply(idJson, initializeResult(params, allowedToolNames.has_value()));
  }
  if (name == "ping") return resultReply(idJson, "{}");
  if (name == "tools/list") return resultReply(idJson, toolsListResult(allowedToolNames));
  if (name == "tools/call") return callToolReply(idJson, params, allowedToolNames, session);
  // Reached by any method name not matched above, including well-formed ones the server does not
  // offer.
  return mcpErrorResponse(idJson, kMethodNotFound, "Method not found");
}

}  // namespace orvex::mcp
