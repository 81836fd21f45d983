// Reading the JSON objects that agents hand the hook (hook events and
// transcript records): a member that is missing or of another JSON type
// than expected counts as absent, and of repeated member names the last one
// counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace orvex::hook {

// `bytes` as one JSON document whose top level is an object; nothing for a
// parse error, another top level, or a text holding a lone surrogate escape
// (which is no Unicode text).
std::optional<json::Value> parseObject(std::string_view bytes);

// The last member named `key`, or nullptr (also when `object` is no object).
const json::Value* member(const json::Value& object, std::string_view key);
const json::Value* member(const json::Value* object, std::string_view key);

std::optional<std::string> textMember(const json::Value* object, std::string_view key);
const json::Value* objectMember(const json::Value* object, std::string_view key);
std::optional<bool> boolMember(const json::Value* object, std::string_view key);

// The member as an array whose elements are all objects, or nothing.
std::optional<std::vector<const json::Value*>> objectArrayMember(const json::Value* object, std::string_view key);
// The member as an array whose elements are all texts, or nothing.
std::optional<std::vector<std::string>> textArrayMember(const json::Value* object, std::string_view key);

}  // namespace orvex::hook
