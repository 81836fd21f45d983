// The subcommands whose bodies live outside the dispatcher: ensure, new,
// connect, attach, kill, inspect, list and preflight. Each function receives
// what the dispatcher hands it, writes its own output and returns the exit
// status, or an error that the dispatcher reports as "error: <name>\n" with
// status 1.
//
//   args      the words after the subcommand, exactly as typed (the --dir
//             pre-scan has already exported any --dir value as
//             ORVEX_ZUZA_DIR; the command's own parser sees --dir again).
//   sessionId for attach only: an id already checked by isValidSessionId;
//             the dispatcher has applied the attach argument rules.
//
// Thread-safety: each is called once per process, from the main thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zuza/core/error.h"

namespace orvex::zuza {

Result<int> runEnsureCommand(std::span<const std::string> args);
Result<int> runNewCommand(std::span<const std::string> args);
Result<int> runConnectCommand(std::span<const std::string> args);
Result<int> runAttachCommand(std::string_view sessionId);
Result<int> runKillCommand(std::span<const std::string> args);
Result<int> runInspectCommand(std::span<const std::string> args);
Result<int> runListCommand(std::span<const std::string> args);
Result<int> runPreflightCommand(std::span<const std::string> args);

}  // namespace orvex::zuza
