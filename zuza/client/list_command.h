// `list [--json] [--dir PATH]`: the live sessions of the session directory,
// one text line each (the id, then the raw metadata with line feeds turned
// into spaces) or one JSON document {"protocol_version":1,"sessions":[...]}.
// The scan behind it also removes what dead keepers left behind.
//
// Thread-compatible: writes standard output and standard error.
#pragma once

#include <span>
#include <string>

#include "zuza/core/error.h"

namespace orvex::zuza {

// Standard output is written through a buffer of this size.
inline constexpr std::size_t kListOutputBuffer = 16384;

Result<int> cmdList(std::span<const std::string> args);

}  // namespace orvex::zuza
