/*
 * Defines the five application tools: their catalog entries and input schemas, the method and
 * capability for each, and how snake_case argument keys become the camelCase keys the API expects.
 * A call to one of these tools finds no route in its catalog entry. The session then looks up
 * appToolRoutes by name and sends the arguments through appToolArguments, which uses
 * renameArgumentKeys with one of the tables below.
 */
#include "mcp/tools/application_tools.h"

#include <algorithm>

#include "mcp/tools/tool_model.h"

namespace orvex::mcp {
namespace {

using schema::flag;
using schema::text;
using schema::typed;

json::Value plainString(const char* description) {
  return typed("string", {{"description", text(description)}});
}

// The default is only advertised: nothing here adds it, so an omitted flag is also absent from the
// params that are sent.
json::Value falseByDefault(const char* description) {
  return typed("boolean", {{"default", flag(false)}, {"description", text(description)}});
}

const KeyTranslations kSpawnKeys{
    {"host_id", "hostId"}, {"parent_id", "parentId"}, {"create_worktree", "createWorktree"}};
const KeyTranslations kSessionsListKeys{{"host_id", "hostId"}};
const KeyTranslations kSessionStopKeys{{"host_id", "hostId"}, {"session_id", "sessionId"}};

}  // namespace

// Built once on first use. The last field, std::nullopt, leaves each tool without a route, so
// translateToolCall returns nothing for it and callTool falls back to appToolRoutes.
const ToolList& applicationTools() {
  static const ToolList tools{
      {"orvex_hosts_list", "List Orvex Hosts",
       "List remote hosts configured in the running Orvex app.", objectSchema({}, {}),
       std::nullopt},
      {"orvex_workspaces_list", "List Orvex Workspaces",
       "List Orvex workspaces, execution targets, and runtime state.", objectSchema({}, {}),
       std::nullopt},
      {"orvex_workspace_spawn", "Spawn Orvex Workspace",
       "Create and open a local or remote Orvex workspace. The Orvex UI updates because the app "
       "performs the operation.",
       objectSchema(
           {
               {"directory", plainString("Working directory on the selected machine.")},
               {"host_id", plainString("Optional configured Orvex host UUID. Omit for local.")},
               {"command", plainString("Optional command to run in the new workspace.")},
               {"name", plainString("Optional workspace display name.")},
               {"parent_id", plainString("Optional Orvex folder UUID.")},
               {"create_worktree",
                falseByDefault("Create a git worktree before opening. Local workspaces only.")},
           },
           {"directory"}),
       std::nullopt},
      {"orvex_sessions_list", "List Orvex Sessions",
       "List persistent remote terminal sessions known to Orvex, optionally refreshing over SSH.",
       objectSchema(
           {
               {"host_id", plainString("Optional configured Orvex host UUID.")},
               {"refresh", falseByDefault("Fetch fresh inventory from the remote host.")},
           },
           {}),
       std::nullopt},
      {"orvex_session_stop", "Stop Orvex Session",
       "Stop one persistent remote terminal session through Orvex.",
       objectSchema(
           {
               {"host_id", plainString("Configured Orvex host UUID.")},
               {"session_id", plainString("Persistent orvex-zuza session identifier.")},
               {"force", falseByDefault("Force termination when graceful stop is insufficient.")},
           },
           {"host_id", "session_id"}),
       std::nullopt},
  };
  return tools;
}

// Keys must match the catalog names exactly; a catalog tool missing here ends in the unknown-tool
// error.
const std::map<std::string, AppToolRoute, std::less<>>& appToolRoutes() {
  static const std::map<std::string, AppToolRoute, std::less<>> routes{
      {"orvex_hosts_list", {"hosts/list", "hosts.read"}},
      {"orvex_workspaces_list", {"workspaces/list", "workspaces.read"}},
      {"orvex_workspace_spawn", {"workspaces/spawn", "workspaces.manage"}},
      {"orvex_sessions_list", {"sessions/list", "sessions.read"}},
      {"orvex_session_stop", {"sessions/stop", "sessions.manage"}},
  };
  return routes;
}

// Example: spawn with {"host_id":"h","directory":"/d"} gives {"directory":"/d","hostId":"h"}. The
// two list-free tools without renames get their arguments back unchanged.
json::Value appToolArguments(std::string_view toolName, json::Value arguments) {
  if (toolName == "orvex_workspace_spawn") return renameArgumentKeys(std::move(arguments), kSpawnKeys);
  if (toolName == "orvex_sessions_list") {
    return renameArgumentKeys(std::move(arguments), kSessionsListKeys);
  }
  if (toolName == "orvex_session_stop") {
    return renameArgumentKeys(std::move(arguments), kSessionStopKeys);
  }
  return arguments;
}

// Arrays, strings, null and other non-objects pass through untouched.
json::Value renameArgumentKeys(json::Value arguments, const KeyTranslations& table) {
  if (arguments.kind() != json::Value::Kind::Object) return arguments;
  json::Object& members = arguments.asObject();
  // Applied in table order, and each renamed member moves to the end. Example:
  // {"hostId":"a","host_id":"b"} becomes {"hostId":"b"}.
  for (const auto& [oldKey, newKey] : table) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const json::Member& m) { return m.first == oldKey; });
    if (it == members.end()) continue;
    // The value is taken out before erase, because erase invalidates the iterator.
    json::Value value = std::move(it->second);
    members.erase(it);
    // The new key keeps one member: every earlier one of that name goes.
    std::erase_if(members, [&](const json::Member& m) { return m.first == newKey; });
    members.emplace_back(newKey, std::move(value));
  }
  return arguments;
}

}  // namespace orvex::mcp
