// The JSON forms the tool server writes and the few number readings it
// makes. Everything goes out with the keys of every object sorted and
// slashes unescaped; the indented form is the text of a successful tool
// result, which only has to parse back to the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_error.h"
#include "common/json/value.h"

namespace orvex::mcp {

// The longest record, request or response, and the longest MCP input line:
// 4 MiB, the bound every peer of the tool server agrees on.
inline constexpr std::size_t kMaxRecordBytes = 4'194'304;

std::string compactJson(const json::Value& value);

// Two spaces per level, one member or element per line; empty containers
// stay "{}" and "[]". Iterative, like the writer it reformats.
std::string indentedJson(const json::Value& value);

// Parses one record or line: only an object or an array at the top level
// counts, anything else is SyntaxError. Nesting is bounded by the core's
// limit.
std::expected<json::Value, json::JsonError> parseStructuredJson(std::string_view text);

// The message a failed parse reports.
std::string jsonReaderMessage(json::JsonError error);

// The integer a JSON number stands for when its value is whole and fits,
// whatever its spelling ("2", "2.0", "2e0"); nothing for anything else.
std::optional<std::int64_t> wholeNumber(const json::Value& value);

}  // namespace orvex::mcp
