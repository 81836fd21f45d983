// orvex-zuza: the terminal keeper's command line. Everything happens in the
// dispatcher; this file only binds the subcommands to their bodies.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "zuza/browser/serve.h"
#include "zuza/core/dispatch.h"
#include "zuza/core/log.h"
#include "zuza/core/pending_commands.h"
#include "zuza/keeper/keeper_exec.h"

namespace {

int run(int argc, char** argv) {
  using namespace orvex::zuza;
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Commands commands;
  commands.ensure = runEnsureCommand;
  commands.newSession = runNewCommand;
  commands.connect = runConnectCommand;
  commands.attach = runAttachCommand;
  commands.kill = runKillCommand;
  commands.inspect = runInspectCommand;
  commands.list = runListCommand;
  commands.preflight = runPreflightCommand;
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
