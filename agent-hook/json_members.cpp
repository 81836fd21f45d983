/*
 * Turns agent JSON into a tree and reads typed members from it. parseObject refuses anything not
 * starting with '{', parses with a raised value limit, and requires an object at the top level. It
 * walks the whole tree for valid UTF-8 only when the raw bytes hold an escape that could be a
 * surrogate. Every typed accessor goes through member, which scans from the back, and each
 * accessor returns nothing for a missing member or one of another JSON type.
 */
#include "agent-hook/json_members.h"

#include "common/utf8.h"

namespace orvex::hook {
namespace {

// Strings and numbers of one event or transcript line are bounded by the
// line itself; this only keeps the tokenizer's own bound out of the way.
constexpr std::size_t kValueLimit = std::size_t{64} << 20;

// An escaped high or low surrogate ("\ud8.." to "\udf.."), the only way a
// parsed string can hold something that is not Unicode text.
bool mayHoldSurrogateEscape(std::string_view bytes) {
  for (std::size_t at = bytes.find("\\u"); at != std::string_view::npos; at = bytes.find("\\u", at + 2)) {
    if (at + 3 < bytes.size() && (bytes[at + 2] == 'd' || bytes[at + 2] == 'D')) {
      const char third = bytes[at + 3];
      if ((third >= '8' && third <= '9') || (third >= 'a' && third <= 'f') || (third >= 'A' && third <= 'F')) {
        return true;
      }
    }
  }
  return false;
}

// Uses an explicit stack rather than recursion, so nesting depth does not grow the call stack. It
// checks strings and object keys; numbers, booleans and null fall to default.
bool allTextsValid(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case json::Value::Kind::String:
        if (!isValidUtf8(v->asString())) return false;
        break;
      case json::Value::Kind::Array:
        for (const json::Value& item : v->asArray()) pending.push_back(&item);
        break;
      case json::Value::Kind::Object:
        for (const json::Member& m : v->asObject()) {
          if (!isValidUtf8(m.first)) return false;
          pending.push_back(&m.second);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<json::Value> parseObject(std::string_view bytes) {
  // Every object starts with '{' after optional whitespace; anything else
  // is refused before building a tree.
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '{') return std::nullopt;
  json::ParseOptions options;
  options.valueLimit = kValueLimit;
  std::expected<json::Value, json::JsonError> parsed = json::parse(bytes, options);
  if (!parsed || parsed->kind() != json::Value::Kind::Object) return std::nullopt;
  // The cheap byte scan gates the tree walk, so input without any such escape is never walked.
  if (mayHoldSurrogateEscape(bytes) && !allTextsValid(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind() != json::Value::Kind::Object) return nullptr;
  const json::Object& members = object.asObject();
  // Reverse iteration makes the last duplicate win: {"a":1,"a":2} yields 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Passing nullptr through lets lookups chain, as in textMember(objectMember(e, "x"), "y"), without
// checks in between.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : member(*object, key);
}

std::optional<std::string> textMember(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->asString();
}

const json::Value* objectMember(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->kind() == json::Value::Kind::Object ? v : nullptr;
}

std::optional<bool> boolMember(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->kind() != json::Value::Kind::Bool) return std::nullopt;
  return v->asBool();
}

std::optional<std::vector<const json::Value*>> objectArrayMember(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->kind() != json::Value::Kind::Array) return std::nullopt;
  std::vector<const json::Value*> out;
  for (const json::Value& item : v->asArray()) {
    // One element of the wrong kind makes the whole member absent rather than being skipped: [{},
    // 1] gives nothing, while [] gives an empty vector.
    if (item.kind() != json::Value::Kind::Object) return std::nullopt;
    out.push_back(&item);
  }
  return out;
}

std::optional<std::vector<std::string>> textArrayMember(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->kind() != json::Value::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : v->asArray()) {
    if (item.kind() != json::Value::Kind::String) return std::nullopt;
    out.push_back(item.asString());
  }
  return out;
}

}  // namespace orvex::hook
