// Field tables: one per record type, the single description of a record's
// JSON form. A record is a plain struct with a static `fields()` returning a
// FieldTable of Field entries in the writer's key order; the writer, the reader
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
#include <utility>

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

// The table of one record's fields: a minimal tuple. Every header that
// declares records builds a table per record as it is parsed, well over a
// hundred of them, some of thirty fields; std::tuple's constructor overloads
// made that most of the compile time of every file of the daemon.
template <std::size_t I, typename F>
struct FieldSlot {
  F field;
};

template <typename Indices, typename... Fs>
struct FieldSlots;

template <std::size_t... I, typename... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldSlots(Fs... fs) : FieldSlot<I, Fs>{fs}... {}
};

template <typename... Fs>
struct FieldTable : FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr std::size_t size = sizeof...(Fs);
  constexpr FieldTable(Fs... fs) : FieldSlots<std::index_sequence_for<Fs...>, Fs...>(fs...) {}
};
template <typename... Fs>
FieldTable(Fs...) -> FieldTable<Fs...>;

// The I-th field of a table.
template <std::size_t I, typename F>
constexpr const F& fieldAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}

// One table of a's fields, then b's: a record that extends another's keys.
template <typename... A, typename... B>
constexpr FieldTable<A..., B...> joinFields(const FieldTable<A...>& a, const FieldTable<B...>& b) {
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return FieldTable<A..., B...>(fieldAt<I>(a)..., fieldAt<J>(b)...);
  }(std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

template <typename R>
concept Record = requires { R::fields(); };

// Calls f(field) for each field of R, in the writer's order.
template <Record R, typename F>
constexpr void forEachField(F&& f) {
  constexpr auto table = R::fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(fieldAt<I>(table)), ...);
  }(std::make_index_sequence<table.size>{});
}

}  // namespace orvex::records
