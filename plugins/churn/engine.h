// churnscope's engine: ties a panel request to an evaluation and answers
// every request through the kit's reference panel handler. One engine lives
// for the whole server process, so the evaluator's history cache survives
// from one request to the next. Used from the request thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/churn/evaluator.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::churn {

inline constexpr const char* kPanelID = "churnscope";
inline constexpr std::size_t kMaximumDirectoryBytes = 4096;
inline constexpr const char* kExecutableName = "churnscope";
inline constexpr const char* kGenericFailureMessage = "Churnscope failed without exposing source data.";
inline constexpr const char* kGenericPanelMessage =
    "Local Git metadata evaluation failed without exposing source data.";

// The current wall-clock time.
Instant systemNow();

// A public error becomes a failure whose message may be shown; any other
// directory failure is reported with the generic text only.
plugins::PluginFailure workspaceFailure(const WorkspaceFailure& failure);

class ChurnscopePluginEngine {
 public:
  explicit ChurnscopePluginEngine(std::shared_ptr<GitCommandExecuting> executor)
      : evaluator_(FrictionGitCollector(std::move(executor))) {}

  std::expected<json::Value, plugins::PluginFailure> content(const std::filesystem::path& directory);
  static std::string publicMessage(const plugins::PluginFailure& failure);
  std::vector<json::Value> handle(const json::Value& request);

 private:
  ChurnscopeEvaluator evaluator_;
};

}  // namespace orvex::churn
