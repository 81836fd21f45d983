// A demonstration plug-in on the kit: the reference handler for the panel
// "demo", whose content names the workspace directory's last component.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/posix/unique_fd.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/line_server.h"
#include "plugins/kit/panel_request.h"
#include "plugins/kit/plugin_main.h"

namespace {

using namespace orvex;
using namespace orvex::plugins;

// Directory texts longer than this many bytes, like empty ones, get the no-workspace state instead
// of being read; handle passes it on to PanelPluginRequest::handle.
constexpr std::size_t kMaximumDirectoryBytes = 4096;
// A panelSnapshot that names another panel is refused as an unknown panel; one that names no panel
// at all is answered as this one.
const std::string kPanelID = "demo";
const std::string kNoWorkspace = "Select a workspace.";

json::Value textNode(const std::string& text) {
  return json::Value::object({{"type", json::Value::string("text")},
                              {"text", json::Value::string(text)}});
}

// A missing path fails the same way as a file does. A path ending in a separator has an empty
// filename(), so the text is then just "Workspace ".
std::expected<json::Value, PluginFailure> content(const std::filesystem::path& directory) {
  if (!std::filesystem::is_directory(directory)) {
    return std::unexpected(PluginFailure{std::nullopt, "not a directory"});
  }
  return textNode("Workspace " + directory.filename().string());
}

// The state lambda wraps the message in its own node. The public-message lambda drops the
// failure's detail, so the host only ever sees the fixed text.
std::vector<json::Value> handle(const json::Value& request) {
  return PanelPluginRequest::handle(
      request, kPanelID, kMaximumDirectoryBytes, kNoWorkspace, content,
      [](const std::string& message) {
        return json::Value::object({{"type", json::Value::string("state")},
                                    {"message", json::Value::string(message)}});
      },
      [](const PluginFailure&) { return std::string("The workspace could not be read."); });
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments without the program name.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  PluginActions actions;
  // Serves stdin to stdout under the default 1 MiB input limit. Any LineServerError is mapped to a
  // PluginFailure.
  actions.serve = []() -> std::expected<void, PluginFailure> {
    auto served = PluginNDJSONServer::serve(PluginNDJSONServer::defaultMaximumInputLineBytes,
                                            STDIN_FILENO, STDOUT_FILENO, handle);
    if (!served) return std::unexpected(toPluginFailure(served.error()));
    return {};
  };
  // Calls handle directly, without any pipe. It compares the canonical text, whose keys are
  // sorted, against the exact expected line, so a change to the activate flags must change this
  // string too.
  actions.selfTest = []() -> std::expected<void, PluginFailure> {
    auto answers = handle(json::Value::object({{"id", json::Value::integer(1)},
                                               {"method", json::Value::string("plugin/activate")}}));
    // Anything other than a single answer counts as malformed JSON, so it fails the check below.
    auto line = answers.size() == 1 ? pluginCanonicalJSON(answers[0])
                                    : std::unexpected(OrvexPluginRuntimeError::malformedJSON());
    if (!line || *line != R"({"id":1,"jsonrpc":"2.0","result":{"activated":true,"localOnly":true,"readOnly":true}})") {
      return std::unexpected(PluginFailure::withMessage("self-test failed"));
    }
    // The marker line is written only after the answer matched.
    if (!writeAllBytes(STDOUT_FILENO, "PLUGIN_KIT_DEMO_SELF_TEST_OK\n")) {
      return std::unexpected(PluginFailure{});
    }
    return {};
  };
  // Runs content on the given directory directly: unlike a panelSnapshot request, it skips the
  // absolute-path conversion and the length check.
  actions.snapshot = [](const std::filesystem::path& directory)
      -> std::expected<std::string, PluginFailure> {
    auto built = content(directory);
    if (!built) return std::unexpected(built.error());
    auto text = pluginCanonicalJSON(*built);
    if (!text) return std::unexpected(PluginFailure::fromRuntime(text.error()));
    return *text;
  };
  runPluginMain(arguments, "plugin-kit-demo", "Plugin kit demo failed.", actions);
}
