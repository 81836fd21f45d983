// Writes records through their field tables (fields.h) with the compact,
// byte-exact JSON writer: every key in table order, enumerations as their
// words, texts as JSON strings or, when not valid UTF-8, as arrays of byte
// values. An absent optional member is written as null (the stored form)
// or left out with its key (the form of API results and of hashed
// canonical texts), as the caller asks; the choice reaches nested records.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"

namespace orvex::records {

enum class AbsentKeys : bool {
  AsNull,   // the key with null: journal, snapshot, event payloads
  Omitted,  // neither key nor value: API results, canonical texts
};

template <typename T>
void writeValue(json::Writer& w, const T& value, AbsentKeys absent = AbsentKeys::AsNull);

template <typename T>
constexpr bool kIsAbsentable = requires(const T& v) {
  typename T::value_type;
  v.has_value();
};

template <Record R>
void writeRecord(json::Writer& w, const R& record, AbsentKeys absent = AbsentKeys::AsNull) {
  w.beginObject();
  forEachField<R>([&](const auto& field) {
    const auto& value = record.*(field.member);
    if constexpr (kIsAbsentable<std::remove_cvref_t<decltype(value)>>) {
      if (absent == AbsentKeys::Omitted && !value.has_value()) return;
    }
    w.key(field.key);
    writeValue(w, value, absent);
  });
  w.endObject();
}

template <typename T>
void writeValue(json::Writer& w, const T& value, AbsentKeys absent) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(value);
  } else if constexpr (WireEnum<T>) {
    w.quoted(enumName(value));
  } else if constexpr (Record<T>) {
    writeRecord(w, value, absent);
  } else if constexpr (kIsAbsentable<T>) {
    // Reached for an absent value only inside an array, where there is no
    // key to leave out: null either way.
    if (value.has_value()) {
      writeValue(w, *value, absent);
    } else {
      w.null();
    }
  } else if constexpr (requires { typename T::value_type; value.begin(); value.end(); }) {
    w.beginArray();
    for (const auto& item : value) writeValue(w, item, absent);
    w.endArray();
  } else if constexpr (requires { writeJson(w, value, absent); }) {
    // A type with its own JSON form that holds records passes the choice on.
    writeJson(w, value, absent);
  } else {
    // A type with its own JSON form provides writeJson(json::Writer&, const T&).
    writeJson(w, value);
  }
}

template <Record R>
std::string toJson(const R& record, AbsentKeys absent = AbsentKeys::AsNull) {
  std::string out;
  json::Writer w(out);
  writeRecord(w, record, absent);
  return out;
}

}  // namespace orvex::records
