/*
 * Each run function forwards the dispatcher's arguments unchanged to the matching client command
 * and returns that command's exit status or error as it is. None of them adds parsing or output of
 * its own.
 */
#include "zuza/core/pending_commands.h"

#include "zuza/client/attach_session.h"
#include "zuza/client/inspect_command.h"
#include "zuza/client/kill_command.h"
#include "zuza/client/list_command.h"
#include "zuza/client/preflight_command.h"
#include "zuza/client/session_start_commands.h"

namespace orvex::zuza {

Result<int> runEnsureCommand(std::span<const std::string> args) { return cmdEnsure(args); }
Result<int> runNewCommand(std::span<const std::string> args) { return cmdNew(args); }
Result<int> runConnectCommand(std::span<const std::string> args) { return cmdConnect(args); }
// Attach starts with an empty PortableMetadata, so no takeover fields reach cmdAttach from this
// path.
Result<int> runAttachCommand(std::string_view sessionId) { return cmdAttach(sessionId, PortableMetadata{}); }
Result<int> runKillCommand(std::span<const std::string> args) { return cmdKill(args); }
Result<int> runInspectCommand(std::span<const std::string> args) { return cmdInspect(args); }
Result<int> runListCommand(std::span<const std::string> args) { return cmdList(args); }
Result<int> runPreflightCommand(std::span<const std::string> args) { return cmdPreflight(args); }

}  // namespace orvex::zuza
