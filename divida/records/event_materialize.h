// materializeEventJson: the form in which the state keeps an event. The
// event is written as its durable JSON (every key, nulls for absent values)
// and read back, so the kept event holds exactly what that form can carry
// and shares nothing with the event its producer built.
//
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "common/records/record_writer.h"
#include "divida/base/error.h"
#include "divida/base/record_reader.h"
#include "divida/records/event_records.h"

namespace orvex::divida {

// The event as it reads back from its own JSON text, or the reader's error
// (nothing is kept then). With `jsonBytes`, the length of that text, which is also the
// length of the kept event's own: writing it and reading it back gives an
// equal event.
inline Result<Event> materializeEventJson(const Event& event, std::size_t* jsonBytes = nullptr) {
  const std::string text = records::toJson(event);
  if (jsonBytes != nullptr) *jsonBytes = text.size();
  // No value of the text can be longer than the text itself.
  return readRecordText<Event>(text, text.size());
}

}  // namespace orvex::divida
