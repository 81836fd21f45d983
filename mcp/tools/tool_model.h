// The tool catalog as data: what a tool is (name, title, description,
// JSON-Schema input schema, route to the developer API), the builders of the
// schema shapes that recur, the entry of a tool in a `tools/list` answer,
// and the one catalog of 36 tools: five application tools, 23 orchestration
// tools and the eight governed tools of an admitted run, in that order.
//
// The catalogs are immutable once built, each exactly once on first use
// (function-local statics, so the build is thread-safe). Schemas are plain
// JSON values; the order of their keys does not matter, since every object
// goes out with its keys sorted.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace orvex::mcp {

struct OrvexMCPToolRoute {
  std::string method;
  std::string capability;
  // MCP argument name to the key the developer API receives it under.
  std::vector<std::pair<std::string, std::string>> argumentKeys;
  // Present on the governed tools: the params become
  // {"call": {<orchestrationCall>: <arguments>}}.
  std::optional<std::string> orchestrationCall;
};

struct OrvexMCPTool {
  std::string name;
  std::string title;
  std::string description;
  json::Value inputSchema;
  std::optional<OrvexMCPToolRoute> route;  // absent on the application tools
};

using ToolList = std::vector<OrvexMCPTool>;

// The whole catalog, and its two routed parts on their own.
const ToolList& toolCatalog();
const ToolList& orchestrationTools();
const ToolList& admittedRunTools();
const ToolList& applicationTools();

// The first catalog tool named exactly `name`, or nullptr.
const OrvexMCPTool* findTool(std::string_view name);

// The names of the governed tools: all an admitted run may list and call.
const std::set<std::string, std::less<>>& admittedToolNames();

// A tool's `tools/list` entry: name, title, description, inputSchema.
json::Value listEntry(const OrvexMCPTool& tool);

// The longest idempotency key any tool takes.
inline constexpr std::int64_t kIdempotencyKeyMaxLength = 256;

// Schema builders; each returns a new value.
json::Value objectSchema(json::Object properties, const std::vector<std::string>& required);
json::Value uuidStringSchema(std::string description);
json::Value boundedStringSchema(std::string description);
json::Value boundedStringArraySchema();
json::Value uuidArraySchema(std::int64_t minimumItems);
json::Value idempotencyKeySchema();

// Small constructors the catalog tables are written with.
namespace schema {
json::Value text(std::string s);
json::Value integer(std::int64_t n);
json::Value flag(bool b);
json::Value texts(const std::vector<std::string>& items);
// {"type": <type>} with further members.
json::Value typed(std::string type, json::Object more = {});
}  // namespace schema

}  // namespace orvex::mcp
