// The six read-only git metadata queries churnscope runs, the one-operation
// seam the evaluator runs them through (GitCommandExecuting), and the
// production executor over the tree's child-process runner.
//
// BoundedGitExecutor runs git with a fixed configuration prefix, an
// environment of eight fixed variables (nothing inherited), standard input
// from the null device, a 2-second limit and capped output. Past the limit,
// past either cap, or once the token is cancelled, git is stopped: SIGTERM,
// then SIGKILL 0.25 s later. It keeps no state; run() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/churn/model.h"
#include "plugins/kit/cancellation.h"

namespace orvex::churn {

inline constexpr std::int64_t kMaximumHistoryWindow = 80;
// A history of 80 commits with numstat fits well inside this; more means
// something is wrong with the repository or the query.
inline constexpr std::size_t kHistoryOutputLimit = 524'288;
// Identity queries print one short line.
inline constexpr std::size_t kIdentityOutputLimit = 16'384;
// Standard error is read only to bound it, whatever the query.
inline constexpr std::size_t kErrorCaptureLimit = 16'384;
inline constexpr std::int64_t kGitTimeLimitMs = 2'000;
inline constexpr std::int64_t kGitTerminateGraceMs = 250;
// How long the pipes may stay open after git exited (something it started
// still holds them); past it the output so far is the answer.
inline constexpr std::int64_t kGitAfterExitDrainMs = 500;

struct GitMetadataQuery {
  enum class Kind { Head, Branch, Shallow, Sparse, TotalCommits, History };
  Kind kind = Kind::Head;
  std::int64_t window = 0;  // History only

  static GitMetadataQuery of(Kind kind) { return {kind, 0}; }
  static GitMetadataQuery history(std::int64_t window) { return {Kind::History, window}; }
  std::vector<std::string> arguments() const;
  bool operator==(const GitMetadataQuery&) const = default;
  auto operator<=>(const GitMetadataQuery&) const = default;
};

struct GitCommandOutput {
  std::int32_t status = 0;
  std::string stdoutBytes;
  bool operator==(const GitCommandOutput&) const = default;
};

using Token = std::shared_ptr<plugins::PluginCancellationToken>;
using GitQueryAnswer = std::expected<GitCommandOutput, ChurnscopeError>;

class GitCommandExecuting {
 public:
  virtual ~GitCommandExecuting() = default;
  // A non-zero status is an answer, not a failure: callers judge it.
  virtual GitQueryAnswer run(const std::string& workspace, const GitMetadataQuery& query, const Token& token) = 0;
};

class BoundedGitExecutor : public GitCommandExecuting {
 public:
  // `git` is /usr/bin/git in the product; tests point it at stand-ins.
  explicit BoundedGitExecutor(std::string git = "/usr/bin/git") : git_(std::move(git)) {}
  std::expected<GitCommandOutput, ChurnscopeError> run(const std::string& workspace, const GitMetadataQuery& query,
                                                       const Token& token) override;

  // The whole argument list git gets, prefix included.
  static std::vector<std::string> commandLine(const std::string& workspace, const GitMetadataQuery& query);
  static const std::vector<std::string>& environment();

 private:
  std::string git_;
};

// The text of an identity query's output: none when longer than 16,384
// bytes or not UTF-8; otherwise trimmed of white space and line breaks.
std::optional<std::string> trimmedText(std::string_view bytes);

}  // namespace orvex::churn
