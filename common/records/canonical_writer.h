// The canonical text of a record, the bytes a digest or a byte bound is
// taken over: keys in table order with absent optional members left out
// (at every level), enumerations as their words, and texts as JSON strings
// whose bytes go out unchanged, with only what JSON requires escaped. Unlike
// the stored form, text that is not valid UTF-8 is not turned into an array
// of byte values, since the digests are defined over the bytes themselves.
//
// Stateless; thread-safe as long as each call has its own writer.
#pragma once

#include <string>
#include <type_traits>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"

namespace orvex::records {

template <typename T>
void writeCanonicalValue(json::Writer& w, const T& value);

template <Record R>
void writeCanonicalRecord(json::Writer& w, const R& record) {
  w.beginObject();
  forEachField<R>([&](const auto& field) {
    const auto& value = record.*(field.member);
    if constexpr (kIsAbsentable<std::remove_cvref_t<decltype(value)>>) {
      if (!value.has_value()) return;
    }
    w.key(field.key);
    writeCanonicalValue(w, value);
  });
  w.endObject();
}

template <typename T>
void writeCanonicalValue(json::Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(value);
  } else if constexpr (WireEnum<T>) {
    w.quoted(enumName(value));
  } else if constexpr (Record<T>) {
    writeCanonicalRecord(w, value);
  } else if constexpr (kIsAbsentable<T>) {
    writeCanonicalValue(w, *value);  // absent values were left out with their keys
  } else if constexpr (requires { typename T::value_type; value.begin(); value.end(); }) {
    w.beginArray();
    for (const auto& item : value) writeCanonicalValue(w, item);
    w.endArray();
  } else {
    // A type with a canonical form of its own provides writeCanonicalJson.
    writeCanonicalJson(w, value);
  }
}

}  // namespace orvex::records
