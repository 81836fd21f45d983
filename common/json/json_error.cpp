/*
 * Turns each JsonError into its enumerator's name as text, for error reporting.
 */
#include "common/json/json_error.h"

namespace orvex::json {

std::string_view jsonErrorName(JsonError error) {
  switch (error) {
    case JsonError::SyntaxError: return "SyntaxError";
    case JsonError::UnexpectedEndOfInput: return "UnexpectedEndOfInput";
    case JsonError::ValueTooLong: return "ValueTooLong";
    case JsonError::OutOfMemory: return "OutOfMemory";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "SyntaxError";
}

}  // namespace orvex::json
