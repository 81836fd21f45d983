/*
 * Writes and reads one event change as a one-key JSON object: the change kind's word, then its
 * payload. The reader turns the word into a variant index and reads the payload into that
 * alternative.
 */
#include "divida/records/event_records.h"

#include "divida/base/record_reader.h"

namespace orvex::divida {

void writeJson(json::Writer& w, const EventChange& change, records::AbsentKeys absent) {
  w.beginObject();
  w.key(records::enumName(change.kind()));
  // The key above comes from payload.index(); std::visit then writes whichever alternative is
  // held.
  std::visit([&](const auto& payload) { records::writeValue(w, payload, absent); }, change.payload);
  w.endObject();
}

Result<void> readJson(json::Tokenizer& tokens, EventChange& out) {
  auto open = tokens.next();
  if (!open) return fail(fromJsonError(open.error()));
  if (open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  auto key = tokens.next();
  if (!key) return fail(fromJsonError(key.error()));
  if (key->kind != json::TokenKind::Key) return fail(Error::UnexpectedToken);
  const auto kind = records::enumFromName<ChangeKind>(key->text);
  if (!kind) return fail(Error::UnknownField);

  Result<void> read;
  // Expands one test per alternative at compile time. Only the index equal to the kind emplaces
  // and reads, which relies on ChangeKind order matching the variant order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(*kind) == I
          ? (void)(read = readValueInto(tokens, out.payload.template emplace<I>()))
          : void()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<EventChangePayload>>{});
  if (!read) return read;

  // A second key or any trailing member lands here as UnexpectedToken.
  auto close = tokens.next();
  if (!close) return fail(fromJsonError(close.error()));
  if (close->kind != json::TokenKind::EndObject) return fail(Error::UnexpectedToken);
  return {};
}

}  // namespace orvex::divida
