// `preflight [--session ID] [--cwd DIR] [--executable NAME] [--json]
// [--dir PATH]`: before the host starts or re-attaches a session, answers in
// one call whether a live keeper for ID exists (then nothing else is
// checked), whether DIR can be opened, and whether the user's login shell
// finds NAME. Text mode prints "ready" or a message (exit 1); JSON mode
// always exits 0 and carries typed failure codes.
//
// Thread-compatible: writes standard output and standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr std::string_view kHelperVersion = "0.2.8";
inline constexpr std::size_t kMaxExecutableName = 128;

bool isPreflightExecutableName(std::string_view name);

Result<int> cmdPreflight(std::span<const std::string> args);

}  // namespace orvex::zuza
