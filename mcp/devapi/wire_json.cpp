/*
 * compactJson serializes with sorted keys and unescaped slashes. indentedJson reformats that
 * compact text byte by byte instead of walking the value. parseStructuredJson wraps json::parse
 * with the record limit and refuses scalar tops, and jsonReaderMessage turns each error into
 * reader text. wholeNumber reads a number's text first as an int64 and then as a double.
 */
#include "mcp/devapi/wire_json.h"

#include <charconv>
#include <cmath>

namespace orvex::mcp {

std::string compactJson(const json::Value& value) {
  return json::serialize(value, json::SerializeOptions{json::KeyOrder::Sorted, false});
}

std::string indentedJson(const json::Value& value) {
  // Reformat the compact text: outside strings it holds no whitespace, so
  // every structural byte is one of {}[],: and can be spaced on its own.
  const std::string compact = compactJson(value);
  std::string out;
  // Reserves half again the compact size as a guess at the added newlines and indentation; growth
  // past it only reallocates.
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  bool inString = false;
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out.push_back(c);
      // The escaped byte is copied at once, so an escaped quote such as \" cannot end the string.
      // Compact text never leaves a backslash as the last byte of a string.
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty container stays on one line: "[]" is written as "[]" and depth does not change.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // Depth drops before the newline, so the closer lines up with the line that opened it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(" : ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::expected<json::Value, json::JsonError> parseStructuredJson(std::string_view text) {
  // Input over kMaxRecordBytes is refused by the core parser.
  auto value = json::parse(text, json::ParseOptions{kMaxRecordBytes, false});
  if (!value) return value;
  if (value->kind() != json::Value::Kind::Object && value->kind() != json::Value::Kind::Array) {
    // Scalars reuse SyntaxError, which is why that error's message names "not a JSON object or
    // array".
    return std::unexpected(json::JsonError::SyntaxError);
  }
  return value;
}

std::string jsonReaderMessage(json::JsonError error) {
  switch (error) {
    case json::JsonError::SyntaxError:
      return "The JSON reader refused the data: it is not a JSON object or array, is malformed, "
             "or is nested too deeply.";
    case json::JsonError::UnexpectedEndOfInput:
      return "The JSON reader refused the data: it ends inside a value.";
    case json::JsonError::ValueTooLong:
      return "The JSON reader refused the data: a value is too long.";
    case json::JsonError::OutOfMemory:
      return "The JSON reader ran out of memory.";
  }
  // Reached only for a value outside the enumerators the switch names.
  return "The JSON reader refused the data.";
}

std::optional<std::int64_t> wholeNumber(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = value.numberText();
  std::int64_t integer = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
  // The exact integer path keeps large values such as 9007199254740993 from being rounded by the
  // double path.
  if (ec == std::errc() && end == text.data() + text.size()) return integer;
  // A fraction or an exponent counts when the value it spells is whole.
  double real = 0;
  auto [rend, rec] = std::from_chars(text.data(), text.data() + text.size(), real);
  if (rec != std::errc() || rend != text.data() + text.size()) return std::nullopt;
  // 2^63 is the first double outside int64.
  constexpr double kLimit = 9223372036854775808.0;
  // Example: "2.5" truncates to 2, which differs from 2.5, so nothing is returned;
  // "-9223372036854775808.0" equals -kLimit and is kept.
  if (!std::isfinite(real) || std::trunc(real) != real || real >= kLimit || real < -kLimit) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(real);
}

}  // namespace orvex::mcp
