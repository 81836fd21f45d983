// The id of a control request as the client sent it, echoed in its answer:
// null, an integer that fits 64 signed bits, or a string of 1 to 128 bytes
// of letters, digits, '-', '.', ':' and '_'; and the head every response
// opens with, where that id is echoed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/json/writer.h"

namespace orvex::divida {

using RequestId = std::variant<std::nullptr_t, std::int64_t, std::string>;

inline void writeRequestId(json::Writer& w, const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) {
    w.integer(*n);
  } else if (const auto* s = std::get_if<std::string>(&id)) {
    w.quoted(*s);
  } else {
    w.null();
  }
}

// Opens a response object up to its id: {"jsonrpc":"2.0","id":<id>. The
// caller adds "result" or "error" and closes the object.
inline void beginResponse(json::Writer& w, const RequestId& id) {
  w.beginObject();
  w.key("jsonrpc");
  w.quoted("2.0");
  w.key("id");
  writeRequestId(w, id);
}

}  // namespace orvex::divida
