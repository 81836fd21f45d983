/*
 * Connects branchyard's command line to its three actions: serving the line protocol on the given
 * descriptors with an engine built on the system desktop and clock, running the self-test, and
 * printing one snapshot of a directory's worktrees as canonical panel JSON in the default view
 * state.
 */
#include "plugins/worktrees/branchyard_main.h"

#include <chrono>

#include "plugins/kit/envelope.h"
#include "plugins/kit/line_server.h"
#include "plugins/kit/plugin_main.h"
#include "plugins/worktrees/desktop.h"
#include "plugins/worktrees/engine.h"
#include "plugins/worktrees/panel.h"
#include "plugins/worktrees/self_test.h"

namespace orvex::branchyard {

namespace {

using plugins::PluginFailure;

// Wall-clock seconds since the Unix epoch, with fractions, as the Seconds the repository and panel
// take.
Seconds systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<std::string, PluginFailure> snapshot(const std::filesystem::path& directory) {
  WorktreeRepository repository;
  // The dirty check is bounded by kDirtyCheckBudget; a snapshot failure becomes a PluginFailure
  // through toPluginFailure.
  auto snap = repository.snapshot(directory.string(), systemNow(), kDirtyCheckBudget);
  if (!snap) return std::unexpected(toPluginFailure(snap.error()));
  auto text = plugins::pluginCanonicalJSON(
      worktreePanelContent(*snap, snap->root, WorktreeViewState{}, std::nullopt, systemNow()));
  if (!text) return std::unexpected(PluginFailure::fromRuntime(text.error()));
  return *text;
}

std::expected<void, PluginFailure> serve(int inputFd, int outputFd) {
  SystemDesktop desktop(processEnvironment());
  // The engine gets systemNow itself rather than a time, so it reads the clock when it needs one.
  BranchyardPluginEngine engine(WorktreeRepository(), desktop, systemNow);
  // An answer that cannot be written is a failed request like any other.
  auto served = plugins::PluginNDJSONServer::serve(
      plugins::PluginNDJSONServer::defaultMaximumInputLineBytes, inputFd, outputFd,
      [&](const json::Value& request) { return handleLine(engine, request); },
      plugins::UnwritableAnswer{plugins::kInternalErrorCode, kGenericOperationFailure});
  if (!served) return std::unexpected(plugins::toPluginFailure(served.error()));
  return {};
}

}  // namespace

plugins::PluginFailure toPluginFailure(const BranchyardError& error) {
  // A user-facing description is preferred; otherwise the failure is built from the error number.
  if (auto text = error.userFacingDescription()) return PluginFailure::withMessage(*text);
  return PluginFailure::fromErrno(error.errorNumber);
}

int runBranchyardMain(const std::vector<std::string>& arguments, int inputFd, int outputFd, int errorFd) {
  plugins::PluginActions actions;
  actions.serve = [&] { return serve(inputFd, outputFd); };
  actions.selfTest = [&] { return runWorktreeSelfTest(outputFd); };
  actions.snapshot = snapshot;
  return plugins::runPluginAction(arguments, kExecutableName, kGenericFailureMessage, actions, outputFd, errorFd);
}

}  // namespace orvex::branchyard
