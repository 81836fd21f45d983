/*
 * Implements the program's three modes, chosen by its arguments: a line loop served by a
 * PluginEngine, a one-shot snapshot of one directory written as canonical JSON, and the self-test.
 * systemProgramParts builds the production ProgramParts around one shared collector, and both the
 * engine and the snapshot read their readers, discovery, opener and clock from those parts. Every
 * failing mode returns text that runProgressPlugin reports once on the error descriptor before
 * returning 1.
 */
#include "plugins/progress/stelko_progress_main.h"

#include <chrono>
#include <cstring>
#include <expected>
#include <memory>

#include "common/posix/retrying_calls.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/line_loop.h"
#include "plugins/progress/panel.h"
#include "plugins/progress/pipeline_readers.h"
#include "plugins/progress/resource_checks.h"
#include "plugins/progress/self_test.h"

namespace orvex::progress {

namespace {

// Errors are always built through ProgressError so they carry the plug-in's own wording; the
// detail is empty unless given.
std::string errorText(ProgressErrorKind kind, std::string detail = {}) {
  return ProgressError{kind, std::move(detail)}.message();
}

// The last component of ROOT as a folder name: "fx" for "/t/fx/" too.
std::string folderName(const std::filesystem::path& root) {
  // A trailing slash survives lexical_normal, and filename() of "/t/fx/" is empty, so slashes are
  // stripped first. The size check keeps a lone "/" from becoming an empty string.
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).filename().string();
}

std::expected<void, std::string> snapshot(const std::string& rootArgument, const ProgramParts& parts, int outputFd) {
  std::error_code ignored;
  // On failure absolute() yields an empty path, which the next check reports as an invalid root.
  const std::filesystem::path root = std::filesystem::absolute(rootArgument, ignored);
  if (root.empty() || !isRealResource(root, ResourceKind::Directory)) {
    return std::unexpected(errorText(ProgressErrorKind::InvalidRoot));
  }
  // The displayed name is cut to a display-safe prefix of kWorkspaceTextScalars scalars, while the
  // path stays whole.
  const Workspace workspace{plugins::displaySafePrefix(folderName(root), kWorkspaceTextScalars), root};
  CoverageBox box;
  const std::vector<ScopeProgress> scopes =
      parts.discoverScopes ? parts.discoverScopes({workspace}, true, box) : std::vector<ScopeProgress>{};
  const Date now = parts.now();
  // The clock is read once and the same time is passed for both time arguments.
  const json::Value tree = renderContent(scopes, ViewState{}, std::nullopt, box, now, now);
  auto text = plugins::pluginCanonicalJSON(tree);
  if (!text) return std::unexpected(errorText(ProgressErrorKind::UnwritablePanel));
  if (auto written = writeAllBytes(outputFd, *text + "\n"); !written) {
    // A write failure is reported by its errno text.
    return std::unexpected(std::string(std::strerror(written.error())));
  }
  return {};
}

std::expected<void, std::string> serve(const ProgramParts& parts, int inputFd, int outputFd, int errorFd) {
  // The engine takes the parts' readers, opener and clock. serveLines returns an errno on failure,
  // which becomes text here.
  PluginEngine engine(parts.readers, parts.openDirectory, panelContentRenderer(), parts.now);
  if (auto served = serveLines(engine, inputFd, outputFd, errorFd); !served) {
    return std::unexpected(std::string(std::strerror(served.error())));
  }
  return {};
}

}  // namespace

ProgramParts systemProgramParts() {
  // One collector for the process's lifetime: it keeps no state between
  // calls, so every reader shares it.
  const auto collector = std::make_shared<const ProgressCollector>(ProgressCollector::forProcess());
  ProgramParts parts;
  parts.readers = collectorReaders(collector);
  // The lambda holds the shared_ptr, so the collector lives as long as any copy of this function.
  parts.discoverScopes = [collector](const std::vector<Workspace>& workspaces, bool includeWorktrees,
                                     CoverageBox& box) {
    return collector->discoverScopes(workspaces, includeWorktrees, box);
  };
  parts.openDirectory = systemOpenDirectory;
  parts.now = systemNow;
  return parts;
}

// Arguments must match exactly: none, "--snapshot ROOT", or "--self-test" alone. "--snapshot"
// without a root or any extra argument is a usage error.
int runProgressPlugin(const std::vector<std::string>& arguments, const ProgramParts& parts, int inputFd,
                      int outputFd, int errorFd) {
  std::expected<void, std::string> outcome;
  if (arguments.empty()) {
    outcome = serve(parts, inputFd, outputFd, errorFd);
  } else if (arguments.size() == 2 && arguments[0] == "--snapshot") {
    outcome = snapshot(arguments[1], parts, outputFd);
  } else if (arguments.size() == 1 && arguments[0] == "--self-test") {
    outcome = runSelfTest(SelfTestSetup{}, outputFd);
  } else {
    outcome = std::unexpected(errorText(ProgressErrorKind::Usage));
  }
  // Exit status 0 on success; otherwise one failure report on errorFd and status 1.
  if (outcome) return 0;
  reportFailure(errorFd, outcome.error());
  return 1;
}

}  // namespace orvex::progress
