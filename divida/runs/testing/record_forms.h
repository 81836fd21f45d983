// Test helpers for record forms: the writer/reader round trip, and objects
// built from a record's members with some of them replaced, added or left
// out, so that a reader's departures fit in one table per record.
//
// Test-only; stateless.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/core/error.h"
#include "divida/core/record_reader.h"

namespace orvex::divida::testing {

// Written, read back and written again: the same record and the same bytes.
template <records::Record R>
void expectRoundTrip(const R& record) {
  const std::string text = records::toJson(record);
  auto back = readRecordText<R>(text, text.size());
  ASSERT_TRUE(back) << errorName(back.error()) << " reading " << text;
  EXPECT_TRUE(*back == record) << text;
  EXPECT_EQ(records::toJson(*back), text);
}

// Reads a record with the limit of a stored document.
template <records::Record R>
Result<R> readStored(std::string_view text) {
  return readRecordText<R>(text, kLoadValueLimit);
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

// The outcome of one read, for tables: the error's name, or "ok".
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

inline std::string outcome(Error e) { return std::string(errorName(e)); }

}  // namespace orvex::divida::testing
