// The forked child that becomes the session's login shell: default signal
// dispositions, a session of its own with the pseudo-terminal as its
// controlling terminal and standard streams, the requested directory, then
// the shell from SHELL (or /bin/bash). Runs only in the freshly forked
// child of the single-threaded keeper.
#pragma once

#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

// The shell's argv[0] for a login shell: "-" and the path's last component.
inline constexpr size_t kMaxShellPath = 4095;
inline constexpr size_t kMaxShellName = 4094;
// A command is handed to the shell as one argument below this size.
inline constexpr size_t kMaxCommandSize = 65536;

// Returns only on failure, with the error to report through the exec pipe.
Error execShellChild(int master, int slave, std::string_view command, std::string_view workingDirectory);

}  // namespace orvex::zuza
