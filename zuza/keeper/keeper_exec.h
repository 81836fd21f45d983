// The hidden `--keeper-exec` command: checks the twelve keeper arguments,
// points standard input and output at /dev/null and standard error at the
// session's log file, and runs the keeper.
//
// Thread-safety: replaces the process's standard streams; call once, from
// the main thread.
#pragma once

#include <span>
#include <string>

#include "zuza/core/error.h"

namespace orvex::zuza {

inline constexpr size_t kKeeperArgumentCount = 12;

// `args` are the words after "--keeper-exec": id, cols, rows, cmd, cwd,
// ready descriptor, workspace id, replica id, lease generation, migration id,
// agent kind, adapter id. Argument errors are returned before anything is
// redirected or reported on the ready descriptor; a keeper failure is logged
// and gives status 1.
Result<int> keeperExecMain(std::span<const std::string> args);

}  // namespace orvex::zuza
