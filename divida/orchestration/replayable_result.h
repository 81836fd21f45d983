// The answer of an orchestration operation that keeps a receipt per
// idempotency key: the record it stored, or the one a repeat of the key
// answers, and whether it was such a repeat.
//
// Stateless; thread-safe.
#pragma once

#include <string_view>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"

namespace orvex::divida {

// {"<key>":<record>,"replayed":<replayed>}, absent keys left out.
template <records::Record R>
void writeReplayableResult(json::Writer& w, std::string_view key, const R& record, bool replayed) {
  w.beginObject();
  w.key(key);
  records::writeRecord(w, record, records::AbsentKeys::Omitted);
  w.key("replayed");
  w.boolean(replayed);
  w.endObject();
}

}  // namespace orvex::divida
