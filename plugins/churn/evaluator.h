// The evaluator: one workspace directory and one instant in, one snapshot
// out. It checks the directory, reads the repository's identity with five
// bounded queries, takes the last 80 commits from a small in-memory cache or
// from the history query, and hands them to inference. Every git problem
// after the directory check becomes an unavailable snapshot, so the panel
// always has something to show.
//
// Thread-safety: an evaluator is used from one thread at a time; its cache
// has no lock. Cancellation reaches a running query only through the token.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/churn/git_executor.h"
#include "plugins/churn/history_parser.h"
#include "plugins/churn/model.h"

namespace orvex::churn {

// Histories kept for the life of the evaluator, least recently used evicted.
inline constexpr std::size_t kHistoryCacheCapacity = 4;
// The evaluator's own token is never shared, so it needs few handlers.
inline constexpr std::int64_t kEvaluatorTokenCapacity = 32;

// Why an evaluation could not start: the directory check failed. A public
// error when the directory is not a readable real directory; none when its
// attributes could not be read at all.
struct WorkspaceFailure {
  std::optional<ChurnscopeError> publicError;
};

std::expected<std::string, WorkspaceFailure> validateWorkspace(const std::string& directory);

class FrictionGitCollector {
 public:
  explicit FrictionGitCollector(std::shared_ptr<GitCommandExecuting> executor) : executor_(std::move(executor)) {}
  GitCommandExecuting& executor() const { return *executor_; }
  std::expected<GitIdentity, ChurnscopeError> readIdentity(const std::string& workspace, const Token& token) const;
  static std::expected<ParsedHistory, ChurnscopeError> parseHistory(std::string_view output) {
    return churn::parseHistory(output);
  }

 private:
  std::shared_ptr<GitCommandExecuting> executor_;
};

struct FrictionCacheKey {
  std::string head;
  std::int64_t window = 0;
  bool shallow = false;
  bool sparse = false;
  std::int64_t totalCommits = 0;
  auto operator<=>(const FrictionCacheKey&) const = default;
  bool operator==(const FrictionCacheKey&) const = default;
};

class ChurnscopeEvaluator {
 public:
  explicit ChurnscopeEvaluator(FrictionGitCollector collector) : collector_(std::move(collector)) {}

  std::expected<ChurnscopeSnapshot, WorkspaceFailure> evaluate(const std::string& workspace, Instant now,
                                                               Token token = nullptr);
  void touch(const FrictionCacheKey& key);
  const std::vector<FrictionCacheKey>& cacheOrder() const { return cacheOrder_; }
  std::size_t cacheSize() const { return cache_.size(); }

 private:
  std::expected<ChurnscopeSnapshot, ChurnscopeError> evaluateRepository(const std::string& canonical, Instant now,
                                                                        const Token& token);

  FrictionGitCollector collector_;
  std::map<FrictionCacheKey, GitHistory> cache_;
  std::vector<FrictionCacheKey> cacheOrder_;
};

}  // namespace orvex::churn
