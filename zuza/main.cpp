// orvex-zuza: the terminal keeper's command line. Everything happens in the
// dispatcher; this file only binds the subcommands to their bodies, which
// live in the client, keeper and browser parts above the dispatcher.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "zuza/browser/serve.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/inspect_command.h"
#include "zuza/client/kill_command.h"
#include "zuza/client/list_command.h"
#include "zuza/client/preflight_command.h"
#include "zuza/client/session_start_commands.h"
#include "zuza/core/dispatch.h"
#include "zuza/core/log.h"
#include "zuza/keeper/keeper_exec.h"

namespace {

int run(int argc, char** argv) {
  using namespace orvex::zuza;
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Commands commands;
  commands.ensure = cmdEnsure;
  commands.newSession = cmdNew;
  commands.connect = cmdConnect;
  commands.attach = cmdAttachSession;
  commands.kill = cmdKill;
  commands.inspect = cmdInspect;
  commands.list = cmdList;
  commands.preflight = cmdPreflight;
  commands.serve = [](std::span<const std::string> a) -> CommandStatus { return cmdServe(a); };
  commands.keeperExec = keeperExecMain;
  return runMain(args, commands);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    orvex::zuza::writeStderr("error: OutOfMemory\n");
    return 1;
  }
}
