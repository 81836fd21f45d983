// orvex-divida: the orchestration daemon.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "divida/api/serve_stdio.h"
#include "divida/base/io.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/daemon/startup.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/agent_pool.h"

extern char** environ;

int main(int argc, char** argv) {
  orvex::divida::reserveStandardStreams();
  orvex::divida::installSignalHandlers();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::vector<std::string> environment;
  // The environment is copied into owned strings before being handed to runDaemon; the null test
  // covers an environ that was never set.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  orvex::divida::PosixIo io;
  orvex::divida::StartupSteps steps;
  steps.reconcileRestart = orvex::divida::reconcileAtStartup;
  // The startup hooks receive the daemon context; restoring the scheduler rebuilds
  // context.scheduler from the durable state behind context.state.
  steps.restoreScheduler = [](orvex::divida::DaemonContext& context) {
    return orvex::divida::restoreRunScheduler(*context.state, context.scheduler);
  };
  steps.prepareAgentRuntime = [](orvex::divida::DaemonContext& context) -> orvex::divida::Result<void> {
    // A new agent pool is created and shared on each start, and this step cannot fail.
    context.agentPool = std::make_shared<orvex::divida::AgentPool>();
    return {};
  };
  // serveStdio is passed as the serving loop, and the process exit status is whatever runDaemon
  // returns.
  return orvex::divida::runDaemon(args, std::move(environment), io, orvex::divida::serveStdio, steps);
}
