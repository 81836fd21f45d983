/*
 * Builds the JSON-Schema values and the combined tool catalog that the header declares. The
 * `schema::` helpers wrap scalars and string arrays, and `typed` starts each schema with a `type`
 * member and then adds the caller's extra members. The named builders compose these into recurring
 * shapes that share the same bounds. `toolCatalog` joins the three tool lists once, with
 * application tools first; `findTool` searches that joined list, while `admittedToolNames` caches
 * only the governed tools' names.
 */
#include "mcp/tools/tool_model.h"

namespace orvex::mcp {

// Text bounds that several governed-tool properties advertise.
constexpr std::int64_t kBoundedTextLength = 16'384;
// One cap shared by both array builders below, so bounded string arrays and UUID arrays hold at
// most 64 items.
constexpr std::int64_t kMaxListItems = 64;
// The pattern is anchored and uses lowercase hex only, so an uppercase UUID does not match.
constexpr const char* kUuidPattern =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

namespace schema {

json::Value text(std::string s) { return json::Value::string(std::move(s)); }
json::Value integer(std::int64_t n) { return json::Value::integer(n); }
json::Value flag(bool b) { return json::Value::boolean(b); }

json::Value texts(const std::vector<std::string>& items) {
  json::Array list;
  for (const std::string& item : items) list.push_back(text(item));
  return json::Value::array(std::move(list));
}

// `more` is taken by value and its members are moved out one by one after `type` has been set.
json::Value typed(std::string type, json::Object more) {
  json::Value v = json::Value::object({{"type", text(std::move(type))}});
  for (json::Member& m : more) v.set(std::move(m.first), std::move(m.second));
  return v;
}

}  // namespace schema

// `additionalProperties` is always false. `required` is left out entirely when empty, so
// `objectSchema({}, {})` has exactly three members.
json::Value objectSchema(json::Object properties, const std::vector<std::string>& required) {
  json::Value v = json::Value::object({
      {"type", schema::text("object")},
      {"properties", json::Value::object(std::move(properties))},
      {"additionalProperties", schema::flag(false)},
  });
  if (!required.empty()) v.set("required", schema::texts(required));
  return v;
}

json::Value uuidStringSchema(std::string description) {
  return schema::typed("string", {{"description", schema::text(std::move(description))},
                                  {"pattern", schema::text(kUuidPattern)}});
}

json::Value boundedStringSchema(std::string description) {
  return schema::typed("string", {{"description", schema::text(std::move(description))},
                                  {"maxLength", schema::integer(kBoundedTextLength)}});
}

json::Value boundedStringArraySchema() {
  return schema::typed(
      "array", {{"items", schema::typed("string", {{"maxLength", schema::integer(kBoundedTextLength)}})},
                {"maxItems", schema::integer(kMaxListItems)},
                {"uniqueItems", schema::flag(true)}});
}

// The caller chooses `minItems`, and 0 is allowed, while `maxItems` is fixed at 64. Every item
// must also match the UUID pattern.
json::Value uuidArraySchema(std::int64_t minimumItems) {
  return schema::typed("array", {{"items", uuidStringSchema("Canonical UUID.")},
                                 {"minItems", schema::integer(minimumItems)},
                                 {"maxItems", schema::integer(kMaxListItems)},
                                 {"uniqueItems", schema::flag(true)}});
}

// Unlike the orchestration table's key strings, this schema also requires at least one character.
json::Value idempotencyKeySchema() {
  return schema::typed("string", {{"minLength", schema::integer(1)},
                                  {"maxLength", schema::integer(kIdempotencyKeyMaxLength)}});
}

// `inputSchema` is included while the route is deliberately left out, so a listed entry never
// exposes a method or capability.
json::Value listEntry(const OrvexMCPTool& tool) {
  return json::Value::object({
      {"name", schema::text(tool.name)},
      {"title", schema::text(tool.title)},
      {"description", schema::text(tool.description)},
      {"inputSchema", tool.inputSchema},
  });
}

const ToolList& toolCatalog() {
  // The lambda runs once, on first use. With 5 application, 23 orchestration and 8 admitted-run
  // tools, the result holds 36 entries in that order.
  static const ToolList catalog = [] {
    ToolList all = applicationTools();
    for (const ToolList* part : {&orchestrationTools(), &admittedRunTools()}) {
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }();
  return catalog;
}

// This is a linear, case-sensitive scan that returns the first exact match, or nullptr when there
// is none.
const OrvexMCPTool* findTool(std::string_view name) {
  for (const OrvexMCPTool& tool : toolCatalog()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

const std::set<std::string, std::less<>>& admittedToolNames() {
  // `std::less<>` allows lookups by `string_view` without building a `std::string`.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> set;
    for (const OrvexMCPTool& tool : admittedRunTools()) set.insert(tool.name);
    return set;
  }();
  return names;
}

}  // namespace orvex::mcp
