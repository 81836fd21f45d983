// orvex-mcp: the agent tool server. The command line is matched whole;
// everything else happens in the serve loop and the ping self-check.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix/unique_fd.h"
#include "mcp/server/serve_loop.h"

namespace {

constexpr std::string_view kVersionLine = "orvex-mcp v1.0.0\n";
constexpr std::string_view kUsage = "usage: orvex-mcp [serve|--ping|--version]\n";

// A peer that goes away must fail a write, never end the process; a stray
// SIGIO must not end it either. A handler (not SIG_IGN) leaves children the
// default disposition.
void ignoreBrokenPipes() {
  struct sigaction action{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGIO, &action, nullptr);
}

int reportFailure(const orvex::mcp::OrvexDeveloperAPIClientError& error) {
  (void)orvex::writeAllBytes(STDERR_FILENO, "orvex-mcp: " + error.description() + "\n");
  return 1;
}

int run(const std::vector<std::string_view>& args) {
  using Args = std::vector<std::string_view>;
  if (args == Args{"--version"}) {
    return orvex::writeAllBytes(STDOUT_FILENO, kVersionLine) ? 0 : 1;
  }
  if (args == Args{"--ping"}) {
    ignoreBrokenPipes();
    auto pinged = orvex::mcp::runPing(STDOUT_FILENO);
    return pinged ? 0 : reportFailure(pinged.error());
  }
  if (args.empty() || args == Args{"serve"}) {
    ignoreBrokenPipes();
    auto served = orvex::mcp::runMCPServer(STDIN_FILENO, STDOUT_FILENO);
    return served ? 0 : reportFailure(served.error());
  }
  (void)orvex::writeAllBytes(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return run(args);
  } catch (const std::bad_alloc&) {
    (void)orvex::writeAllBytes(STDERR_FILENO, "orvex-mcp: out of memory\n");
    return 1;
  }
}
