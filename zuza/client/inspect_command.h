// `inspect <id> [--json] [--dir PATH]`: one live session, as a text line
// (<id> keeper_pid=.. shell_pid=.. cols=.. rows=.. started_at=.., present
// fields only) or as {"protocol_version":1,"session":{record}}; a session
// that is not live is "not running" (exit 1), in JSON as a session_not_found
// error object.
//
// Thread-compatible: writes standard output and standard error.
#pragma once

#include <span>
#include <string>

#include "zuza/core/error.h"
#include "zuza/core/session_meta.h"

namespace orvex::zuza {

// Standard output is written through a buffer of this size.
inline constexpr std::size_t kInspectOutputBuffer = 1024;

// The text form's line for one session.
std::string inspectTextLine(const SessionInfo& info);

Result<int> cmdInspect(std::span<const std::string> args);

}  // namespace orvex::zuza
