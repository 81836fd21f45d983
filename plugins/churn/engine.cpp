/*
 * Implements the engine's request path: the kit's panel handler validates each request, calls
 * content for the directory, and turns failures into text through publicMessage.
 */
#include "plugins/churn/engine.h"

#include <chrono>

#include "plugins/churn/panel.h"
#include "plugins/kit/panel_request.h"

namespace orvex::churn {

Instant systemNow() {
  // Seconds since the Unix epoch as a double, keeping fractions of a second.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

plugins::PluginFailure workspaceFailure(const WorkspaceFailure& failure) {
  // Only a public error's description is offered for display; other failures carry no user-facing
  // text.
  if (failure.publicError) return plugins::PluginFailure::withMessage(failure.publicError->description());
  return plugins::PluginFailure{std::nullopt, "workspace attributes unreadable"};
}

std::expected<json::Value, plugins::PluginFailure> ChurnscopePluginEngine::content(
    const std::filesystem::path& directory) {
  auto snapshot = evaluator_.evaluate(directory.string(), systemNow());
  if (!snapshot) return std::unexpected(workspaceFailure(snapshot.error()));
  return frictionPanelContent(*snapshot);
}

std::string ChurnscopePluginEngine::publicMessage(const plugins::PluginFailure& failure) {
  // Falls back to the generic panel message whenever a failure has no user-facing text.
  return failure.userFacing ? *failure.userFacing : std::string(kGenericPanelMessage);
}

std::vector<json::Value> ChurnscopePluginEngine::handle(const json::Value& request) {
  // The NoWorkspace description is handed to the kit's handler along with the panel id, the
  // directory byte limit, and the content and unavailable-content builders.
  return plugins::PanelPluginRequest::handle(
      request, kPanelID, kMaximumDirectoryBytes, ChurnscopeError::of(ChurnscopeError::Kind::NoWorkspace).description(),
      [this](const std::filesystem::path& directory) { return content(directory); }, frictionUnavailableContent,
      publicMessage);
}

}  // namespace orvex::churn
