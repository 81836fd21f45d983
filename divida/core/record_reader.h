// Reading stored values by the daemon's one rule set: integers as JSON
// numbers or strings holding integer text (or a whole number in float
// form), texts as JSON strings or arrays of byte values. Every reader of a
// stored or requested record goes through these, so a value is accepted in
// exactly the forms the writers produce and the rules allow.
//
// Stateless; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/json/tokenizer.h"
#include "divida/core/error.h"
#include "divida/core/integer_text.h"

namespace orvex::divida {

// Float-form integer text ("42.0", "4.2e1", "-0"): a whole number within
// [min, max] read in quadruple precision. InvalidNumber when it is not whole
// (or not a JSON number), Overflow when out of range.
Result<Int128> parseFloatFormInteger(std::string_view text, Int128 min, Int128 max);

inline bool takesFloatPath(std::string_view text) {
  return text == "-0" || text.find_first_of(".eE") != std::string_view::npos;
}

// An integer from a Number token or a String token holding its text.
template <std::integral T>
Result<T> integerFromToken(const json::Token& token) {
  if (token.kind != json::TokenKind::Number && token.kind != json::TokenKind::String) {
    return fail(Error::UnexpectedToken);
  }
  if (takesFloatPath(token.text)) {
    auto v = parseFloatFormInteger(token.text, static_cast<Int128>(std::numeric_limits<T>::min()),
                                   static_cast<Int128>(std::numeric_limits<T>::max()));
    if (!v) return fail(v.error());
    return static_cast<T>(*v);
  }
  return parseIntegerText<T>(token.text);
}

template <std::integral T>
Result<T> readInteger(json::Tokenizer& tokens) {
  auto token = tokens.next();
  if (!token) return fail(fromJsonError(token.error()));
  return integerFromToken<T>(*token);
}

// A text: a JSON string, or an array of byte values 0..255.
Result<std::string> readText(json::Tokenizer& tokens);

// Reads and drops one whole value.
Result<void> skipValue(json::Tokenizer& tokens);

}  // namespace orvex::divida
