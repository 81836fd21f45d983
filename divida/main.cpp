// orvex-divida: the orchestration daemon.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "divida/api/serve_stdio.h"
#include "divida/base/io.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/startup.h"
#include "divida/delegation/delegation_lifecycle.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/restart_reconciliation.h"

extern char** environ;

int main(int argc, char** argv) {
  orvex::divida::reserveStandardStreams();
  orvex::divida::installSignalHandlers();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  orvex::divida::PosixIo io;
  orvex::divida::StartupSteps steps;
  // Delegations past their deadline expire before the runs are reconciled;
  // afterwards every open delegation follows its children's runs.
  steps.reconcileRestart = [](orvex::divida::DurableState& state,
                              std::int64_t nowMs) -> orvex::divida::Result<void> {
    if (auto swept = orvex::divida::sweepDelegationDeadlines(state, nowMs); !swept) {
      return orvex::divida::fail(swept.error());
    }
    if (auto r = orvex::divida::reconcileRestart(state, nowMs); !r) return r;
    if (auto derived = orvex::divida::reconcileDelegationStates(state, nowMs); !derived) {
      return orvex::divida::fail(derived.error());
    }
    return {};
  };
  steps.restoreScheduler = [](orvex::divida::DaemonContext& context) {
    return orvex::divida::restoreRunScheduler(*context.state, context.scheduler);
  };
  steps.prepareAgentRuntime = [](orvex::divida::DaemonContext& context) -> orvex::divida::Result<void> {
    context.agentPool = std::make_shared<orvex::divida::AgentPool>();
    return {};
  };
  return orvex::divida::runDaemon(args, std::move(environment), io, orvex::divida::serveStdio, steps);
}
