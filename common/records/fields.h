// Field tables: one per record type, the single description of a record's
// JSON form. A record is a plain struct with a static `fields()` returning a
// tuple of Field entries in the writer's key order; the writer, the reader
// and the deep copy are all driven by it, so writer and reader cannot drift
// apart. Equality is the struct's defaulted operator==.
//
// Enumerations carry their wire words in declaration order through
// EnumNames<E>; that order is part of the stored format (a reader accepts
// the declaration index as well as the word).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

namespace orvex::records {

template <typename E>
struct EnumNames;  // specialise: static constexpr std::array<std::string_view, N> names{...};

template <typename E>
concept WireEnum = requires { EnumNames<E>::names; };

template <WireEnum E>
constexpr std::string_view enumName(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <WireEnum E>
constexpr std::optional<E> enumFromName(std::string_view word) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
constexpr std::size_t enumCount() {
  return EnumNames<E>::names.size();
}

// How a reader treats a key that is absent. The writer always writes every key.
enum class Presence {
  Required,   // absent is MissingField
  Defaulted,  // absent takes the field's default: the member's value in a
              // default-constructed record (so set defaults in the struct)
};

template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence = Presence::Required;
};

template <typename R, typename T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::Required};
}

template <typename R, typename T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, Presence::Defaulted};
}

template <typename R>
concept Record = requires { R::fields(); };

// Calls f(field) for each field of R, in the writer's order.
template <Record R, typename F>
constexpr void forEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, R::fields());
}

}  // namespace orvex::records
