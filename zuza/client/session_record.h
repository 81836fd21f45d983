// The session record: the compact JSON object that describes one live
// session to the host application, with 19 members in a fixed order
// (protocol_version first). Absent metadata fields are null; a text that is
// not valid UTF-8 (in practice only the working directory) is written as an
// array of its byte values. `list`, `inspect` and `preflight` all use it.
//
// Pure; thread-safe.
#pragma once

#include <string>

#include "common/json/writer.h"
#include "zuza/core/session_meta.h"

namespace orvex::zuza {

// Every JSON document of the keeper program starts with this version.
inline constexpr int kJsonProtocolVersion = 1;

void writeSessionJson(const SessionInfo& info, json::Writer& writer);
std::string sessionRecordJson(const SessionInfo& info);

}  // namespace orvex::zuza
