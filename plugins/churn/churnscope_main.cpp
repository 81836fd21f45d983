/*
 * Wires churnscope's modes to the bounded git executor and the system clock. Serve runs a
 * line-delimited JSON server on standard input and output around one engine that lives for the
 * whole server run. Self-test runs the built-in tests and then prints a marker line. Snapshot
 * evaluates one directory once and returns the panel's canonical JSON text.
 */
#include "plugins/churn/churnscope_main.h"

#include <unistd.h>

#include "common/posix/retrying_calls.h"
#include "plugins/churn/engine.h"
#include "plugins/churn/panel.h"
#include "plugins/churn/self_test.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_server.h"

namespace orvex::churn {

std::expected<std::string, plugins::PluginFailure> churnscopeSnapshotText(const std::filesystem::path& directory) {
  // A new evaluator is built for each call, so its history cache never carries over between
  // snapshots.
  ChurnscopeEvaluator evaluator(FrictionGitCollector(std::make_shared<BoundedGitExecutor>()));
  auto snapshot = evaluator.evaluate(directory.string(), systemNow());
  if (!snapshot) return std::unexpected(workspaceFailure(snapshot.error()));
  auto text = plugins::pluginCanonicalJSON(frictionPanelContent(*snapshot));
  // Directory failures go through workspaceFailure; a JSON encoding failure becomes a runtime
  // failure.
  if (!text) return std::unexpected(plugins::PluginFailure::fromRuntime(text.error()));
  return *text;
}

plugins::PluginActions churnscopeActions() {
  plugins::PluginActions actions;
  actions.serve = []() -> std::expected<void, plugins::PluginFailure> {
    // The engine is built once, before serving starts, and the handler captures it by reference.
    // Its evaluator cache therefore lasts across requests, and the engine outlives serve.
    ChurnscopePluginEngine engine(std::make_shared<BoundedGitExecutor>());
    auto served = plugins::PluginNDJSONServer::serve(
        plugins::PluginNDJSONServer::defaultMaximumInputLineBytes, STDIN_FILENO, STDOUT_FILENO,
        [&engine](const json::Value& request) { return engine.handle(request); },
        plugins::UnwritableAnswer{plugins::kInternalErrorCode, kGenericPanelMessage});
    if (!served) return std::unexpected(plugins::toPluginFailure(served.error()));
    return {};
  };
  actions.selfTest = []() -> std::expected<void, plugins::PluginFailure> {
    if (auto passed = runChurnscopeSelfTests(); !passed) return passed;
    // The marker is written only after every self-test has passed; if standard output cannot take
    // it, the mode fails.
    if (!writeAllBytes(STDOUT_FILENO, std::string(kSelfTestMarker) + "\n")) {
      return std::unexpected(plugins::PluginFailure{std::nullopt, "standard output closed"});
    }
    return {};
  };
  actions.snapshot = churnscopeSnapshotText;
  return actions;
}

}  // namespace orvex::churn
