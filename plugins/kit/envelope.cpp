/*
 * Builds JSON-RPC response and error objects and turns a JSON tree into the plug-in's one-line
 * output form. pluginCanonicalJSON first checks the tree with isWritableJson, then serializes it
 * with sorted keys and unescaped slashes. encodeMessageLine adds the line feed, and
 * encodeAnswerLine falls back to an error answer under the same id when an answer cannot be
 * written. pluginByteText keeps text that is not valid UTF-8 as an array of byte values.
 */
#include "plugins/kit/envelope.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json/tokenizer.h"
#include "common/utf8.h"

namespace orvex::plugins {

json::Value pluginJSONRPCResponse(json::Value id, json::Value result) {
  return json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                              {"id", std::move(id)},
                              {"result", std::move(result)}});
}

json::Value pluginJSONRPCError(json::Value id, std::int64_t code, std::string message) {
  json::Value error = json::Value::object(
      {{"code", json::Value::integer(code)}, {"message", json::Value::string(std::move(message))}});
  return json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                              {"id", std::move(id)},
                              {"error", std::move(error)}});
}

bool isFiniteJsonNumber(std::string_view text) {
  if (!json::isJsonNumberText(text)) return false;
  // Text with no '.', 'e' or 'E' is accepted without conversion, whatever its length. Only text
  // with a fraction or exponent is converted, so "1e999" becomes infinity and is refused.
  if (text.find_first_of(".eE") == std::string_view::npos) return true;  // integers are exact
  // strtod needs a NUL-terminated buffer, which a string_view does not provide.
  std::string copy(text);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

bool isWritableJson(const json::Value& value) {
  using Kind = json::Value::Kind;
  // A bare scalar at the top is refused even when it is otherwise valid.
  if (value.kind() != Kind::Object && value.kind() != Kind::Array) return false;
  // Iterative: a tree may be as deep as the parser allows.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case Kind::Number:
        if (!isFiniteJsonNumber(v->numberText())) return false;
        break;
      case Kind::String:
        if (!isValidUtf8(v->asString())) return false;
        break;
      case Kind::Array:
        for (const auto& item : v->asArray()) pending.push_back(&item);
        break;
      case Kind::Object:
        for (const auto& [key, member] : v->asObject()) {
          if (!isValidUtf8(key)) return false;
          pending.push_back(&member);
        }
        break;
      case Kind::Null:
      case Kind::Bool:
        break;
    }
  }
  return true;
}

std::expected<std::string, OrvexPluginRuntimeError> pluginCanonicalJSON(const json::Value& value) {
  if (!isWritableJson(value)) return std::unexpected(OrvexPluginRuntimeError::malformedJSON());
  std::string text = json::serialize(
      value, json::SerializeOptions{.keyOrder = json::KeyOrder::Sorted, .escapeSlash = false});
  if (!isValidUtf8(text)) return std::unexpected(OrvexPluginRuntimeError::malformedJSON());
  return text;
}

std::expected<std::string, OrvexPluginRuntimeError> encodeMessageLine(const json::Value& value) {
  auto text = pluginCanonicalJSON(value);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

json::Value pluginByteText(std::string_view bytes) {
  if (isValidUtf8(bytes)) return json::Value::string(std::string(bytes));
  json::Array values;
  values.reserve(bytes.size());
  // Each byte goes through unsigned char, so 0xff becomes 255 rather than -1.
  for (unsigned char byte : bytes) values.push_back(json::Value::integer(byte));
  return json::Value::array(std::move(values));
}

UnwritableAnswer UnwritableAnswer::kit() {
  return UnwritableAnswer{kInternalErrorCode, OrvexPluginRuntimeError::malformedJSON().description()};
}

std::expected<MessageLine, OrvexPluginRuntimeError> encodeAnswerLine(const json::Value& message,
                                                                     const UnwritableAnswer& unwritable) {
  auto line = encodeMessageLine(message);
  if (line) return MessageLine{std::move(*line), false};
  // Only an answer is replaced. The error answer reuses the original id value; if that id is
  // itself unwritable, the second encoding fails and its error is returned.
  const json::Value* id = message.find("id");
  if (id == nullptr || message.find("method") != nullptr) return std::unexpected(line.error());
  auto error = encodeMessageLine(pluginJSONRPCError(*id, unwritable.code, unwritable.message));
  if (!error) return std::unexpected(error.error());
  return MessageLine{std::move(*error), true};
}

const json::Value* memberOfKind(const json::Value& object, std::string_view key,
                                json::Value::Kind kind) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->kind() == kind ? member : nullptr;
}

}  // namespace orvex::plugins
