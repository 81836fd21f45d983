// churnscope's built-in self-test: four suites over scripted executors and
// in-memory histories that pin inference, the panel's wording and privacy,
// the protocol answers, the history cache and the degradation of every git
// failure. No check starts a process; the only path used is the temporary
// directory, as a readable directory for the workspace check.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "plugins/churn/git_executor.h"
#include "plugins/churn/model.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::churn {

inline constexpr const char* kSelfTestMarker = "CHURNSCOPE_SELF_TEST_OK";

// Answers each query from a script; an unscripted query fails with gitFailed.
class FixtureExecutor : public GitCommandExecuting {
 public:
  using Result = std::variant<GitCommandOutput, ChurnscopeError>;
  explicit FixtureExecutor(std::map<GitMetadataQuery, Result> outputs) : outputs_(std::move(outputs)) {}
  std::expected<GitCommandOutput, ChurnscopeError> run(const std::string& workspace, const GitMetadataQuery& query,
                                                       const Token& token) override;

 private:
  std::map<GitMetadataQuery, Result> outputs_;
};

// Scripts the shallow, sparse and commit-count answers over a base executor
// and counts the history queries that pass through.
class CoverageIdentityExecutor : public GitCommandExecuting {
 public:
  explicit CoverageIdentityExecutor(std::shared_ptr<GitCommandExecuting> base) : base_(std::move(base)) {}
  std::expected<GitCommandOutput, ChurnscopeError> run(const std::string& workspace, const GitMetadataQuery& query,
                                                       const Token& token) override;

  bool shallow = false;
  bool sparse = false;
  std::int64_t totalCommits = 2;
  std::int64_t historyExecutions = 0;

 private:
  std::shared_ptr<GitCommandExecuting> base_;
};

GitHistory makeReferenceHistory();
GitHistory makeVolumeOnlyHistory();
GitHistory makeDegradedHistory();
std::map<GitMetadataQuery, FixtureExecutor::Result> makeFixtureRepositoryOutputs();

// Non-overlapping occurrences of `needle` in `haystack`.
std::size_t occurrenceCount(std::string_view needle, std::string_view haystack);

std::expected<void, plugins::PluginFailure> runInferenceSelfTests();
std::expected<void, plugins::PluginFailure> runDegradationSelfTests();
std::expected<void, plugins::PluginFailure> runPrivacyAndProtocolSelfTests();
std::expected<void, plugins::PluginFailure> runCacheSelfTests();
// All four in order, stopping at the first failure. A failed check is a
// public failure that names only the check.
std::expected<void, plugins::PluginFailure> runChurnscopeSelfTests();

}  // namespace orvex::churn
