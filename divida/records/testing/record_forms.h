// Test helpers for record forms, shared by every record test: the
// writer/reader round trip, a read's outcome as a word for tables, the
// enumeration word tables, the presence rules checked by dropping each key
// once and setting it to null once, and texts edited from a record or built
// from a member list with some keys replaced, added or left out.
//
// Test-only; stateless, so safe from any thread gtest runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/base/record_reader.h"

namespace orvex::divida::testing {

// Record keys, in the writer's order where a helper returns them.
using Keys = std::vector<std::string_view>;

template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Reads a record with the limit of a stored document.
template <records::Record R>
Result<R> readStored(std::string_view text) {
  return readRecordText<R>(text, kLoadValueLimit);
}

// The outcome of one read, for tables: the error's name, or `okWord`.
template <typename T>
std::string outcome(const Result<T>& r, std::string_view okWord = "ok") {
  return r ? std::string(okWord) : std::string(errorName(r.error()));
}

inline std::string outcome(Error e) { return std::string(errorName(e)); }

// Written, read back and written again: the same record and the same bytes.
template <records::Record R>
void expectRoundTrip(const R& record) {
  const std::string text = records::toJson(record);
  auto back = readStored<R>(text);
  ASSERT_TRUE(back) << errorName(back.error()) << " reading " << text;
  EXPECT_EQ(*back, record) << text;
  EXPECT_EQ(records::toJson(*back), text);
}

// Each row is (enumerator, word) in declaration order: the enumerator's
// value must be its row and the word its stored form, both ways.
template <records::WireEnum E>
void expectWordTable(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> rows) {
  SCOPED_TRACE(name);
  ASSERT_EQ(rows.size(), records::enumCount<E>());
  std::size_t index = 0;
  for (const auto& [value, word] : rows) {
    EXPECT_EQ(static_cast<std::size_t>(value), index) << word;
    EXPECT_EQ(records::enumName(value), word);
    EXPECT_EQ(records::enumFromName<E>(word), value) << word;
    ++index;
  }
}

// Writes `record` as its writer would, except that the keys in `omit` are
// left out and the keys in `nulled` hold null.
template <records::Record R>
std::string writeEdited(const R& record, const Keys& omit, const Keys& nulled = {}) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  records::forEachField<R>([&](const auto& field) {
    if (std::ranges::find(omit, field.key) != omit.end()) return;
    w.key(field.key);
    if (std::ranges::find(nulled, field.key) != nulled.end()) {
      w.null();
    } else {
      records::writeValue(w, record.*(field.member));
    }
  });
  w.endObject();
  return out;
}

// ---- Presence rules stated as lists of keys ----

// How a reader departs from "every key present, none null": which keys may
// be absent, which may be null, and the record read when all of the absent
// ones are missing at once.
template <records::Record R>
struct ReaderDepartures {
  Keys mayBeAbsent;
  Keys mayBeNull;
  R withDefaults;
};

// Drops every key of `full` once and sets it to null once. Any other key
// missing is MissingField, any other key null is UnexpectedToken, and a
// null key reads as absent.
template <records::Record R>
void expectReaderDepartures(const R& full, const ReaderDepartures<R>& expected) {
  Keys absentRead;
  Keys nullRead;
  records::forEachField<R>([&](const auto& field) {
    SCOPED_TRACE(field.key);
    auto omitted = readStored<R>(writeEdited(full, {field.key}));
    if (omitted) {
      absentRead.push_back(field.key);
    } else {
      EXPECT_EQ(errorName(omitted.error()), errorName(Error::MissingField));
    }
    auto nulled = readStored<R>(writeEdited(full, {}, {field.key}));
    if (nulled) {
      nullRead.push_back(field.key);
      if constexpr (requires { ((*nulled).*(field.member)).has_value(); }) {
        EXPECT_FALSE(((*nulled).*(field.member)).has_value());
      }
    } else {
      EXPECT_EQ(errorName(nulled.error()), errorName(Error::UnexpectedToken));
    }
  });
  EXPECT_EQ(absentRead, expected.mayBeAbsent);
  EXPECT_EQ(nullRead, expected.mayBeNull);

  auto minimal = readStored<R>(writeEdited(full, expected.mayBeAbsent));
  ASSERT_TRUE(minimal) << errorName(minimal.error());
  EXPECT_EQ(*minimal, expected.withDefaults);
}

// ---- Presence rules taken from the field table ----

// The keys of R that a reader lets go missing.
template <records::Record R>
Keys defaultedKeys() {
  Keys keys;
  records::forEachField<R>([&](const auto& field) {
    if (field.presence == records::Presence::Defaulted) keys.push_back(field.key);
  });
  return keys;
}

// The keys of R that a reader lets hold null.
template <records::Record R>
Keys nullableKeys() {
  Keys keys;
  records::forEachField<R>([&](const auto& field) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
    if constexpr (kIsOptional<T>) keys.push_back(field.key);
  });
  return keys;
}

// Against a record with every field set: a missing required key is
// MissingField and a missing defaulted one takes the default-constructed
// value; null is absent for an optional field and UnexpectedToken otherwise.
template <records::Record R>
void expectPresenceRules(const R& full) {
  records::forEachField<R>([&](const auto& field) {
    SCOPED_TRACE(field.key);
    using T = std::remove_cvref_t<decltype(full.*(field.member))>;
    auto absent = readStored<R>(writeEdited(full, {field.key}));
    if (field.presence == records::Presence::Required) {
      EXPECT_EQ(outcome(absent), "MissingField");
    } else {
      R expected = full;
      expected.*(field.member) = R{}.*(field.member);
      ASSERT_TRUE(absent.has_value()) << outcome(absent);
      EXPECT_EQ(*absent, expected);
    }
    auto nulled = readStored<R>(writeEdited(full, {}, {field.key}));
    if constexpr (kIsOptional<T>) {
      R expected = full;
      (expected.*(field.member)).reset();
      ASSERT_TRUE(nulled.has_value()) << outcome(nulled);
      EXPECT_EQ(*nulled, expected);
    } else {
      EXPECT_EQ(outcome(nulled), "UnexpectedToken");
    }
  });
}

// ---- Texts edited for reader tables ----

// `text` with its one occurrence of `from` replaced by `to`.
inline std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A member as (key, JSON value text). In an override an empty value text
// leaves the key out.
using Member = std::pair<std::string_view, std::string_view>;

// The object of `base` in order, each member replaced by the override of the
// same key, then the overrides whose keys `base` lacks.
inline std::string objectText(const std::vector<Member>& base, const std::vector<Member>& overrides) {
  std::string out = "{";
  auto append = [&](const Member& m) {
    if (m.second.empty()) return;
    if (out.size() > 1) out += ',';
    out += '"';
    out += m.first;
    out += "\":";
    out += m.second;
  };
  std::vector<bool> used(overrides.size(), false);
  for (const Member& m : base) {
    const Member* chosen = &m;
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      if (overrides[i].first == m.first) {
        chosen = &overrides[i];
        used[i] = true;
      }
    }
    append(*chosen);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    if (!used[i]) append(overrides[i]);
  }
  out += '}';
  return out;
}

// One row of a reader table: the base object with `overrides` applied reads
// as `expected`, "ok" or the error's name.
struct OverrideCase {
  std::vector<Member> overrides;
  std::string_view expected;
};

// Reads `base` with each row's overrides as an R and checks its outcome.
template <records::Record R>
void expectOverrideReads(const std::vector<Member>& base, std::span<const OverrideCase> cases) {
  for (const OverrideCase& c : cases) {
    const std::string text = objectText(base, c.overrides);
    EXPECT_EQ(outcome(readStored<R>(text)), c.expected) << text;
  }
}

}  // namespace orvex::divida::testing
