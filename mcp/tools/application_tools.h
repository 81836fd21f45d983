// The five application tools: they let an agent see and drive the host
// application itself (hosts, workspaces, terminal sessions). They carry no
// route; their method and capability come from appToolRoutes and their
// argument keys are renamed by appToolArguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace orvex::mcp {

struct AppToolRoute {
  std::string method;
  std::string capability;
};

using KeyTranslations = std::vector<std::pair<std::string, std::string>>;

// Tool name to (method, capability), the five entries only.
const std::map<std::string, AppToolRoute, std::less<>>& appToolRoutes();

// The params to send for an application tool's arguments.
json::Value appToolArguments(std::string_view toolName, json::Value arguments);

// Moves each present old key's value to its new key (replacing what the new
// key held); other keys stay; nothing is added, converted or checked.
json::Value renameArgumentKeys(json::Value arguments, const KeyTranslations& table);

}  // namespace orvex::mcp
