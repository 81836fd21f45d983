// Reading stored values by the daemon's one rule set: integers as JSON
// numbers or strings holding integer text (or a whole number in float
// form), texts as JSON strings or arrays of byte values. Every reader of a
// stored or requested record goes through these, so a value is accepted in
// exactly the forms the writers produce and the rules allow.
//
// The readers pull tokens from a json::TokenSource: a Tokenizer over text
// (stored documents), or a ValueTokens over a tree already parsed (a
// request's params), so both take the same rules from the same code.
//
// Stateless; thread-safe.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/tokenizer.h"
#include "common/json/value.h"
#include "common/json/value_tokens.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/base/integer_text.h"

namespace orvex::divida {

// Float-form integer text ("42.0", "4.2e1", "-0"): a whole number within
// [min, max] read in quadruple precision. InvalidNumber when it is not whole
// (or not a JSON number), Overflow when out of range.
Result<Int128> parseFloatFormInteger(std::string_view text, Int128 min, Int128 max);

inline bool takesFloatPath(std::string_view text) {
  if (text == "-0") return true;
  for (char c : text) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

// Numbers of at most this many digits fit 64 bits whatever their digits.
inline constexpr std::size_t kShortIntegerDigits = 18;

// A Number token without fraction or exponent and of at most
// kShortIntegerDigits digits: its value with the sign apart, as
// parseIntegerText reads it. Such tokens are nearly every integer of a
// stored document; the tokenizer has already checked their grammar (an
// optional minus, then digits without a leading zero).
inline std::optional<std::pair<bool, std::uint64_t>> shortNumber(const json::Token& token) {
  std::string_view text = token.text;
  if (token.kind != json::TokenKind::Number) return std::nullopt;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > kShortIntegerDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::pair{negative, value};
}

// An integer from a Number token or a String token holding its text.
template <std::integral T>
Result<T> integerFromToken(const json::Token& token) {
  if (token.kind != json::TokenKind::Number && token.kind != json::TokenKind::String) {
    return fail(Error::UnexpectedToken);
  }
  if (auto number = shortNumber(token)) {
    const auto [negative, magnitude] = *number;
    if (magnitude == 0) return T{0};
    if (negative) {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(Error::Overflow);
      } else {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) return fail(Error::Overflow);
        return static_cast<T>(-static_cast<Int128>(magnitude));
      }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(Error::Overflow);
    return static_cast<T>(magnitude);
  }
  if (takesFloatPath(token.text)) {
    auto v = parseFloatFormInteger(token.text, static_cast<Int128>(std::numeric_limits<T>::min()),
                                   static_cast<Int128>(std::numeric_limits<T>::max()));
    if (!v) return fail(v.error());
    return static_cast<T>(*v);
  }
  return parseIntegerText<T>(token.text);
}

template <std::integral T, json::TokenSource S>
Result<T> readInteger(S& tokens) {
  auto token = tokens.next();
  if (!token) return fail(fromJsonError(token.error()));
  return integerFromToken<T>(*token);
}

// A text: a JSON string, or an array of byte values 0..255.
template <json::TokenSource S>
Result<std::string> readText(S& tokens) {
  auto token = tokens.next();
  if (!token) return fail(fromJsonError(token.error()));
  if (token->kind == json::TokenKind::String) return std::string(token->text);
  if (token->kind != json::TokenKind::BeginArray) return fail(Error::UnexpectedToken);
  std::string bytes;
  for (;;) {
    auto element = tokens.next();
    if (!element) return fail(fromJsonError(element.error()));
    if (element->kind == json::TokenKind::EndArray) return bytes;
    auto byte = integerFromToken<std::uint8_t>(*element);
    if (!byte) return fail(byte.error());
    bytes.push_back(static_cast<char>(*byte));
  }
}

// Reads and drops one whole value.
template <json::TokenSource S>
Result<void> skipValue(S& tokens) {
  auto r = tokens.skipValue();
  if (!r) return fail(fromJsonError(r.error()));
  return {};
}

// Value length limits: a stored document, and one control request.
inline constexpr std::size_t kLoadValueLimit = 67108864;
inline constexpr std::size_t kRequestValueLimit = 1048576;

// An enumeration: its wire word, or its declaration index as a number or a
// string of digits. A float form, an unknown word or an index past the last
// member is InvalidEnumTag; a token of another kind is UnexpectedToken.
template <records::WireEnum E>
Result<E> enumFromToken(const json::Token& token) {
  if (token.kind != json::TokenKind::String && token.kind != json::TokenKind::Number) {
    return fail(Error::UnexpectedToken);
  }
  if (auto byName = records::enumFromName<E>(token.text)) return *byName;
  if (takesFloatPath(token.text)) return fail(Error::InvalidEnumTag);
  auto index = parseIntegerText<std::uint64_t>(token.text);
  if (!index || *index >= records::enumCount<E>()) return fail(Error::InvalidEnumTag);
  return static_cast<E>(*index);
}

template <json::TokenSource S, typename T>
Result<void> readValueInto(S& tokens, T& out);

// Reads one record object by the daemon's rules: keys in any order, matched
// on their unescaped bytes; unknown keys skipped (still well-formed); a known
// key twice is DuplicateField; a value error wins over a missing key, and the
// first required key missing (in table order) is MissingField. Fields not
// seen keep the values of a default-constructed record.
template <json::TokenSource S, records::Record R>
Result<void> readRecordInto(S& tokens, R& out) {
  static constexpr auto kFields = R::fields();
  constexpr std::size_t kCount = kFields.size;
  static constexpr auto kKeys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{records::fieldAt<I>(kFields).key...};
  }(std::make_index_sequence<kCount>{});
  static_assert(
      [] {
        for (std::size_t i = 0; i < kCount; ++i) {
          for (std::size_t j = i + 1; j < kCount; ++j) {
            if (kKeys[i] == kKeys[j]) return false;
          }
        }
        return true;
      }(),
      "a field table names each key once");
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  std::bitset<kCount> seen;
  // Stored records come in table order, so the key after the last one
  // matched is tried first; any other order falls back to a scan.
  std::size_t expected = 0;
  for (;;) {
    auto key = tokens.next();
    if (!key) return fail(fromJsonError(key.error()));
    if (key->kind == json::TokenKind::EndObject) break;
    std::size_t index = kCount;
    if (expected < kCount && kKeys[expected] == key->text) {
      index = expected;
    } else {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (kKeys[i] == key->text) {
          index = i;
          break;
        }
      }
    }
    if (index == kCount) {
      if (auto r = skipValue(tokens); !r) return r;
      continue;
    }
    expected = index + 1;
    if (seen[index]) return fail(Error::DuplicateField);
    seen[index] = true;
    Result<void> read;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (void)(read = readValueInto(tokens, out.*(records::fieldAt<I>(kFields).member))) : void()), ...);
    }(std::make_index_sequence<kCount>{});
    if (!read) return read;
  }
  bool missing = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((missing = missing || (!seen[I] && records::fieldAt<I>(kFields).presence == records::Presence::Required)), ...);
  }(std::make_index_sequence<kCount>{});
  if (missing) return fail(Error::MissingField);
  return {};
}

template <json::TokenSource S, typename T>
Result<void> readValueInto(S& tokens, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto text = readText(tokens);
    if (!text) return fail(text.error());
    out = std::move(*text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto token = tokens.next();
    if (!token) return fail(fromJsonError(token.error()));
    if (token->kind == json::TokenKind::True) {
      out = true;
    } else if (token->kind == json::TokenKind::False) {
      out = false;
    } else {
      return fail(Error::UnexpectedToken);
    }
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto value = readInteger<T>(tokens);
    if (!value) return fail(value.error());
    out = *value;
    return {};
  } else if constexpr (records::WireEnum<T>) {
    auto token = tokens.next();
    if (!token) return fail(fromJsonError(token.error()));
    auto value = enumFromToken<T>(*token);
    if (!value) return fail(value.error());
    out = *value;
    return {};
  } else if constexpr (records::Record<T>) {
    out = T{};
    return readRecordInto(tokens, out);
  } else if constexpr (requires { typename T::value_type; out.has_value(); out.reset(); }) {
    auto token = tokens.peek();
    if (!token) return fail(fromJsonError(token.error()));
    if (token->kind == json::TokenKind::Null) {
      (void)tokens.next();
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto r = readValueInto(tokens, value); !r) return r;
    out = std::move(value);
    return {};
  } else if constexpr (requires { typename T::value_type; out.push_back(std::declval<typename T::value_type>()); }) {
    auto open = tokens.next();
    if (!open) return fail(fromJsonError(open.error()));
    if (open->kind != json::TokenKind::BeginArray) return fail(Error::UnexpectedToken);
    out.clear();
    for (;;) {
      auto token = tokens.peek();
      if (!token) return fail(fromJsonError(token.error()));
      if (token->kind == json::TokenKind::EndArray) {
        (void)tokens.next();
        return {};
      }
      typename T::value_type element{};
      if (auto r = readValueInto(tokens, element); !r) return r;
      out.push_back(std::move(element));
    }
  } else {
    // A type with its own JSON form provides readJson(json::Tokenizer&, T&).
    return readJson(tokens, out);
  }
}

template <records::Record R, json::TokenSource S>
Result<R> readRecord(S& tokens) {
  R record{};
  if (auto r = readRecordInto(tokens, record); !r) return fail(r.error());
  return record;
}

// A record that is the whole of `text`: only whitespace may follow it.
template <records::Record R>
Result<R> readRecordText(std::string_view text, std::size_t valueLimit) {
  json::Tokenizer tokens(text, valueLimit);
  auto record = readRecord<R>(tokens);
  if (!record) return record;
  if (auto r = tokens.finish(); !r) return fail(fromJsonError(r.error()));
  return record;
}

// A record that is the whole of a parsed `value`, read by the same rules and
// with the same results as from the value's text: the tree is walked, never
// rendered back to text.
template <records::Record R>
Result<R> readRecordValue(const json::Value& value, std::size_t valueLimit) {
  json::ValueTokens tokens(value, valueLimit);
  return readRecord<R>(tokens);
}

}  // namespace orvex::divida
