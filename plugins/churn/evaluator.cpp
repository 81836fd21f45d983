/*
 * Turns a workspace directory into a snapshot. evaluate validates the directory first, and that
 * check is the only step that can return an error. evaluateRepository then reads the identity
 * through five queries and takes the history from the cache or from a fresh history query. Every
 * failure after validation becomes an unavailable snapshot. The cache is a map plus cacheOrder_,
 * kept oldest first; touch moves a key to the end, and eviction removes from the front. The two
 * containers must change together.
 */
#include "plugins/churn/evaluator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "plugins/churn/inference.h"

namespace orvex::churn {

namespace {

using Kind = ChurnscopeError::Kind;

// GitFailed covers non-zero exit statuses and unusable output. Executor errors such as timeouts or
// floods are passed through with their own kind.
ChurnscopeError failed() { return ChurnscopeError::of(Kind::GitFailed); }

// "." and ".." resolved and a trailing "/" dropped, without touching the disk.
std::string standardized(const std::string& directory) {
  // lexically_normal turns "/a/./b/../c/" into "/a/c/". The loop then strips trailing slashes but
  // keeps a lone "/", and an empty result becomes ".".
  std::string text = std::filesystem::path(directory).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string(".") : text;
}

}  // namespace

std::expected<std::string, WorkspaceFailure> validateWorkspace(const std::string& directory) {
  const std::string path = standardized(directory);
  struct stat info {};
  // Failing to read the attributes at all, for example on a missing path, gives a failure with no
  // public error.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(WorkspaceFailure{});
  // lstat does not follow a final link, so a link to a directory is rejected even though links in
  // parent components are followed.
  if (!S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode) || ::access(path.c_str(), R_OK) != 0) {
    return std::unexpected(WorkspaceFailure{ChurnscopeError::of(Kind::InvalidWorkspace)});
  }
  char resolved[PATH_MAX];
  // If realpath fails, the standardized text is used as it is; otherwise the resolved path
  // replaces linked parents.
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return standardized(resolved);
}

std::expected<GitIdentity, ChurnscopeError> FrictionGitCollector::readIdentity(const std::string& workspace,
                                                                               const Token& token) const {
  using Q = GitMetadataQuery;
  // Executor errors return as they are; the head must also exit 0 and be a valid object id.
  auto head = executor_->run(workspace, Q::of(Q::Kind::Head), token);
  if (!head) return std::unexpected(head.error());
  const auto headText = head->status == 0 ? trimmedText(head->stdoutBytes) : std::nullopt;
  if (!headText || !isObjectId(*headText)) return std::unexpected(failed());
  // All five queries run before their statuses are judged. A non-zero branch status only marks the
  // head as detached, and a non-zero sparse status only means not sparse.
  auto branch = executor_->run(workspace, Q::of(Q::Kind::Branch), token);
  if (!branch) return std::unexpected(branch.error());
  auto shallow = executor_->run(workspace, Q::of(Q::Kind::Shallow), token);
  if (!shallow) return std::unexpected(shallow.error());
  auto sparse = executor_->run(workspace, Q::of(Q::Kind::Sparse), token);
  if (!sparse) return std::unexpected(sparse.error());
  auto total = executor_->run(workspace, Q::of(Q::Kind::TotalCommits), token);
  if (!total) return std::unexpected(total.error());

  if (shallow->status != 0 || total->status != 0) return std::unexpected(failed());
  const auto shallowText = trimmedText(shallow->stdoutBytes);
  if (!shallowText) return std::unexpected(failed());
  const auto totalText = trimmedText(total->stdoutBytes);
  const auto count = totalText ? readSignedDecimal(*totalText) : std::nullopt;
  // The count must parse and be at least 1: "0", "2 commits" and an overflowing number all fail,
  // while "+2" is accepted.
  if (!count || *count < 1) return std::unexpected(failed());
  const auto sparseText = sparse->status == 0 ? trimmedText(sparse->stdoutBytes) : std::nullopt;

  GitIdentity identity;
  identity.head = *headText;
  // Only A-F are lowered, so a head reported in upper case gives the same cache key as its
  // lower-case form.
  std::transform(identity.head.begin(), identity.head.end(), identity.head.begin(),
                 [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
  identity.detached = branch->status != 0;
  // Flags must read exactly "true" after trimming: " true \n" counts, "TRUE" does not.
  identity.shallow = *shallowText == "true";
  identity.sparse = sparseText && *sparseText == "true";
  identity.totalCommits = *count;
  return identity;
}

std::expected<ChurnscopeSnapshot, WorkspaceFailure> ChurnscopeEvaluator::evaluate(const std::string& workspace,
                                                                                  Instant now, Token token) {
  auto canonical = validateWorkspace(workspace);
  if (!canonical) return std::unexpected(canonical.error());
  if (!token) {
    // If creating the evaluator's own token fails, evaluation continues with no token.
    auto own = plugins::PluginCancellationToken::create(kEvaluatorTokenCapacity);
    if (own) token = *own;
  }
  auto snapshot = evaluateRepository(*canonical, now, token);
  // A repository failure still returns a value, an unavailable snapshot, so only validation errors
  // reach the caller as errors.
  if (!snapshot) return unavailableSnapshot(snapshot.error(), now);
  return *snapshot;
}

std::expected<ChurnscopeSnapshot, ChurnscopeError> ChurnscopeEvaluator::evaluateRepository(
    const std::string& canonical, Instant now, const Token& token) {
  auto identity = collector_.readIdentity(canonical, token);
  if (!identity) return std::unexpected(identity.error());
  // The key holds no detached flag, so detaching at the same commit reuses the entry; a change in
  // head, flags or commit count misses.
  const FrictionCacheKey key{identity->head, kHistoryWindow, identity->shallow, identity->sparse,
                             identity->totalCommits};
  if (const auto cached = cache_.find(key); cached != cache_.end()) {
    GitHistory history;
    // The current identity replaces the stored one, and truncation is recomputed against the
    // current total commit count.
    history.identity = *identity;
    history.commits = cached->second.commits;
    history.requestedWindow = cached->second.requestedWindow;
    history.malformedEntries = cached->second.malformedEntries;
    history.truncated = static_cast<std::int64_t>(history.commits.size()) < identity->totalCommits;
    touch(key);
    // The third argument is true on this cached path and false on the fresh path below.
    return inferFrictionFindings(history, now, true);
  }
  auto output = collector_.executor().run(canonical, GitMetadataQuery::history(kHistoryWindow), token);
  if (!output) return std::unexpected(output.error());
  // Failures return before the emplace below, so a failed history is never cached and is queried
  // again next time.
  if (output->status != 0) return std::unexpected(failed());
  auto parsed = FrictionGitCollector::parseHistory(output->stdoutBytes);
  if (!parsed) return std::unexpected(parsed.error());
  GitHistory history;
  history.identity = *identity;
  history.commits = std::move(parsed->commits);
  history.requestedWindow = kHistoryWindow;
  history.truncated = static_cast<std::int64_t>(history.commits.size()) < identity->totalCommits;
  history.malformedEntries = parsed->malformedEntries;
  cache_.emplace(key, history);
  touch(key);
  // The front of cacheOrder_ is the least recently used key. For example, keys 2, 3, 4, 5 with 2
  // touched again give the order 3, 4, 5, 2; inserting 6 makes five entries, and 3 is erased.
  while (cache_.size() > kHistoryCacheCapacity && !cacheOrder_.empty()) {
    cache_.erase(cacheOrder_.front());
    cacheOrder_.erase(cacheOrder_.begin());
  }
  return inferFrictionFindings(history, now, false);
}

void ChurnscopeEvaluator::touch(const FrictionCacheKey& key) {
  // Erasing before appending keeps each key in cacheOrder_ once, at its newest position.
  std::erase(cacheOrder_, key);
  cacheOrder_.push_back(key);
}

}  // namespace orvex::churn
