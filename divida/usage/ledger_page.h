// The answer shape the two ledgers' paged views share: an optional cursor
// of the page's successor, the newest sequence of the ledger, and the page's
// records with their absent optional keys left out.
//
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json/writer.h"
#include "common/records/record_writer.h"

namespace orvex::divida {

// {["next_cursor":N,]"current_cursor":N,"<key>":[...]}
template <records::Record R>
void writeLedgerPage(json::Writer& w, std::optional<std::uint64_t> nextCursor, std::uint64_t currentCursor,
                     std::string_view key, std::span<const R* const> page) {
  w.beginObject();
  if (nextCursor) {
    w.key("next_cursor");
    w.uinteger(*nextCursor);
  }
  w.key("current_cursor");
  w.uinteger(currentCursor);
  w.key(key);
  w.beginArray();
  for (const R* record : page) records::writeRecord(w, *record, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

}  // namespace orvex::divida
