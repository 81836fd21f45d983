// Writes records through their field tables (fields.h) with the compact,
// byte-exact JSON writer: every key in table order, absent optionals as
// null, enumerations as their words, texts as JSON strings or, when not
// valid UTF-8, as arrays of byte values.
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

template <typename T>
void writeValue(json::Writer& w, const T& value);

template <Record R>
void writeRecord(json::Writer& w, const R& record) {
  w.beginObject();
  forEachField<R>([&](const auto& field) {
    w.key(field.key);
    writeValue(w, record.*(field.member));
  });
  w.endObject();
}

template <typename T>
void writeValue(json::Writer& w, const T& value) {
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
    writeRecord(w, value);
  } else if constexpr (requires { typename T::value_type; value.has_value(); }) {
    if (value.has_value()) {
      writeValue(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (requires { typename T::value_type; value.begin(); value.end(); }) {
    w.beginArray();
    for (const auto& item : value) writeValue(w, item);
    w.endArray();
  } else {
    // A type with its own JSON form provides writeJson(json::Writer&, const T&).
    writeJson(w, value);
  }
}

template <Record R>
std::string toJson(const R& record) {
  std::string out;
  json::Writer w(out);
  writeRecord(w, record);
  return out;
}

}  // namespace orvex::records
