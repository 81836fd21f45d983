/*
 * Answers the host's panel requests for a plug-in whose panel is one read-only directory view.
 * handle answers nothing to a message without an id or without a string method; otherwise it picks
 * one response or error by method name. Only panelSnapshot calls into the plug-in, through
 * snapshotContent, which takes params.workspace.directory, makes it absolute and asks the content
 * function. Every failure there becomes the plug-in's unavailable node inside a normal result, not
 * a JSON-RPC error.
 */
#include "plugins/kit/panel_request.h"

#include "plugins/kit/envelope.h"

namespace orvex::plugins {

namespace {

using Kind = json::Value::Kind;

json::Value snapshotContent(const json::Value& params, const std::string& noWorkspaceMessage,
                            std::size_t maximumDirectoryBytes,
                            const PanelPluginRequest::Content& content,
                            const PanelPluginRequest::Unavailable& unavailable,
                            const PanelPluginRequest::PublicMessage& publicMessage) {
  const json::Value* directory = nullptr;
  // directory stays null unless both lookups find a member.
  if (const json::Value* workspace = memberOfKind(params, "workspace", Kind::Object)) {
    directory = memberOfKind(*workspace, "directory", Kind::String);
  }
  // A missing, empty or over-long directory gets the no-workspace message; with the demo's limit
  // of 4096, a 5000-byte text is one such case.
  if (directory == nullptr || directory->asString().empty() ||
      directory->asString().size() > maximumDirectoryBytes) {
    return unavailable(noWorkspaceMessage);
  }
  // A relative directory is taken relative to the process's current directory.
  std::error_code ignored;
  // On error, absolute with an error_code returns an empty path; the text is then used unchanged.
  std::filesystem::path location = std::filesystem::absolute(directory->asString(), ignored);
  if (location.empty()) location = directory->asString();
  auto built = content(location);
  if (built) return std::move(*built);
  // publicMessage decides the text the host sees for a failure of content.
  return unavailable(publicMessage(built.error()));
}

}  // namespace

std::vector<json::Value> PanelPluginRequest::handle(
    const json::Value& request, const std::string& panelID, std::size_t maximumDirectoryBytes,
    const std::string& noWorkspaceMessage, const Content& content, const Unavailable& unavailable,
    const PublicMessage& publicMessage) {
  const json::Value* id = request.find("id");
  // An id member that is present but null still counts as an id and gets an answer.
  if (id == nullptr) return {};  // a notification gets no answer
  const json::Value* method = memberOfKind(request, "method", Kind::String);
  if (method == nullptr) return {};  // a host's answer to one of ours
  const json::Value* paramsMember = memberOfKind(request, "params", Kind::Object);
  // A params member that is missing or not an object becomes an empty object, so a snapshot then
  // gets the no-workspace message.
  const json::Value params = paramsMember != nullptr ? *paramsMember : json::Value::object();

  const std::string& name = method->asString();
  if (name == "plugin/activate") {
    return {pluginJSONRPCResponse(*id, json::Value::object({
                                           {"activated", json::Value::boolean(true)},
                                           {"readOnly", json::Value::boolean(true)},
                                           {"localOnly", json::Value::boolean(true)},
                                       }))};
  }
  if (name == "plugin/panelSnapshot") {
    const json::Value* panel = memberOfKind(params, "panel", Kind::String);
    // Only a panel text that differs from panelID is refused; an absent panel is served.
    if (panel != nullptr && panel->asString() != panelID) {
      return {pluginJSONRPCError(*id, kUnknownPanelCode, kUnknownPanelMessage)};
    }
    json::Value body = snapshotContent(params, noWorkspaceMessage, maximumDirectoryBytes, content,
                                       unavailable, publicMessage);
    return {pluginJSONRPCResponse(*id, json::Value::object({{"content", std::move(body)}}))};
  }
  // Events are acknowledged but never handled.
  if (name == "plugin/panelEvent") {
    return {pluginJSONRPCResponse(*id,
                                  json::Value::object({{"handled", json::Value::boolean(false)}}))};
  }
  if (name == "plugin/shutdown") {
    return {pluginJSONRPCResponse(*id,
                                  json::Value::object({{"shutdown", json::Value::boolean(true)}}))};
  }
  // Every other method name gets -32601.
  return {pluginJSONRPCError(*id, kUnsupportedMethodCode, kUnsupportedMethodMessage)};
}

}  // namespace orvex::plugins
