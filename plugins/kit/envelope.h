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

// JSON-RPC's code for a failure inside the plug-in: the plug-ins answer a
// request they could not serve with it.
inline constexpr std::int64_t kInternalErrorCode = -32603;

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

// A text of a message the plug-in sends that must keep its bytes (the path
// an action names): a JSON string when it is valid UTF-8, else the array of
// its byte values ("h\xff" gives [104,255]), the form in which every program
// of the system carries such a text. Texts shown to the user take the
// U+FFFD form of displaySafeText instead.
json::Value pluginByteText(std::string_view bytes);

// The error a plug-in answers in place of an answer it cannot write.
struct UnwritableAnswer {
  std::int64_t code = kInternalErrorCode;
  std::string message;
  // The kit's own: its malformedJSON description.
  static UnwritableAnswer kit();
};

// What is written for one outgoing message.
struct MessageLine {
  std::string text;       // with its line feed
  bool replaced = false;  // the message could not be written; `text` is the error answer
};

// The line of `message`. An answer (it has an "id" and no "method") whose
// tree cannot be written becomes the plug-in's error under the same id, so
// the host always learns how its request ended; any other message that
// cannot be written is malformedJSON.
std::expected<MessageLine, OrvexPluginRuntimeError> encodeAnswerLine(const json::Value& message,
                                                                     const UnwritableAnswer& unwritable);

// Member `key` of an object when it has the wanted kind, else nullptr.
const json::Value* memberOfKind(const json::Value& object, std::string_view key,
                                json::Value::Kind kind);

}  // namespace orvex::plugins
