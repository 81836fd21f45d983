// orvex-agent-hook: run by a coding agent once per hook event, with the
// agent's name and the event's name, and the event as JSON on standard input.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent-hook/intake.h"

namespace {

// A handler that does nothing (not SIG_IGN, which children would inherit):
// a reader of our output that went away must not end the hook.
void ignoreSignal(int) {}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action{};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    orvex::hook::runHook(args, STDIN_FILENO, STDOUT_FILENO, orvex::hook::processHookEnvironment());
  } catch (...) {
    // Out of memory or the like: the agent still sees a clean exit.
  }
  return 0;
}
