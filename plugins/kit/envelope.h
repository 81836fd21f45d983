// Response envelopes and the one output form of every plug-in line: compact
// JSON, keys sorted by byte order at every level, '/' unescaped, non-ASCII
// written as UTF-8. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::plugins {

// {"id": id, "jsonrpc": "2.0", "result": result}
json::Value pluginJSONRPCResponse(json::Value id, json::Value result);
// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
json::Value pluginJSONRPCError(json::Value id, std::int64_t code, std::string message);

// True when `text` is a JSON number whose value is finite as a double.
bool isFiniteJsonNumber(std::string_view text);

// Writable JSON: a container at the top, finite numbers, valid UTF-8 in
// every string and key.
bool isWritableJson(const json::Value& value);

// The output form without a line feed; malformedJSON when not writable.
std::expected<std::string, OrvexPluginRuntimeError> pluginCanonicalJSON(const json::Value& value);

// The output form with its line feed, ready for one write.
std::expected<std::string, OrvexPluginRuntimeError> encodeMessageLine(const json::Value& value);

// Member `key` of an object when it has the wanted kind, else nullptr.
const json::Value* memberOfKind(const json::Value& object, std::string_view key,
                                json::Value::Kind kind);

}  // namespace orvex::plugins
