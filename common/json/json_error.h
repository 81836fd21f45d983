// Errors of the JSON core. Every program maps them onto its own error set;
// the names are the daemon's record-reading error names.
#pragma once

#include <string_view>

namespace orvex::json {

enum class JsonError {
  SyntaxError,           // not well-formed JSON, or nested deeper than kMaxNesting
  UnexpectedEndOfInput,  // the text ends inside a value
  ValueTooLong,          // a string, key or number longer than the value limit
  OutOfMemory,
};

std::string_view jsonErrorName(JsonError error);

}  // namespace orvex::json
