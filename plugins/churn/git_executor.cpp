/*
 * Turns each git metadata query into a fixed argument list and runs git as a bounded child
 * process, mapping its outcome onto ChurnscopeError kinds. arguments() gives the query's own tail,
 * commandLine() puts the configuration prefix and the workspace before it, and environment()
 * supplies the complete child environment. run() refuses a cancelled token or a history window
 * outside 1 to 80 before launching anything, then judges the child's result in a fixed order:
 * launch failure, output flood, cancellation and finally status. trimmedText() turns a short
 * identity answer into text.
 */
#include "plugins/churn/git_executor.h"

#include "common/posix/child_process.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::churn {

std::vector<std::string> GitMetadataQuery::arguments() const {
  switch (kind) {
    case Kind::Head: return {"rev-parse", "--verify", "HEAD"};
    case Kind::Branch: return {"symbolic-ref", "--quiet", "--short", "HEAD"};
    case Kind::Shallow: return {"rev-parse", "--is-shallow-repository"};
    case Kind::Sparse: return {"config", "--bool", "core.sparseCheckout"};
    case Kind::TotalCommits: return {"rev-list", "--count", "HEAD"};
    // The format starts each commit with a 0x1e byte and separates hash, commit time, parents and
    // tree with 0x1f; -z ends numstat paths with NUL, and the window becomes --max-count.
    case Kind::History:
      return {"log",       "--no-show-signature", "--no-ext-diff",
              "--format=%x1e%H%x1f%ct%x1f%P%x1f%T", "--numstat", "-z",
              "--find-renames=50%", "--max-count=" + std::to_string(window), "HEAD", "--"};
  }
  // Reached only when kind holds a value outside the enumeration; an empty tail is returned.
  return {};
}

std::vector<std::string> BoundedGitExecutor::commandLine(const std::string& workspace,
                                                         const GitMetadataQuery& query) {
  // No optional locks, no filesystem monitor, colour, pager or external diff:
  // a read of metadata must neither write to the repository nor run a
  // program the repository names.
  std::vector<std::string> argv = {"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "color.ui=false",
                                   "-c", "core.pager=cat", "-c", "diff.external=", "-C", workspace};
  // The query's arguments follow -C workspace, so every option in the prefix applies before the
  // subcommand.
  for (auto& argument : query.arguments()) argv.push_back(std::move(argument));
  return argv;
}

const std::vector<std::string>& BoundedGitExecutor::environment() {
  // Neither the user's nor the system's configuration is read, and git never
  // prompts; HOME names a directory that holds nothing.
  static const std::vector<std::string> kEnvironment = {
      "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0",
      "HOME=/var/empty",             "LANG=C",                "LC_ALL=C",             "PATH=/usr/bin:/bin"};
  return kEnvironment;
}

std::expected<GitCommandOutput, ChurnscopeError> BoundedGitExecutor::run(const std::string& workspace,
                                                                         const GitMetadataQuery& query,
                                                                         const Token& token) {
  using Kind = ChurnscopeError::Kind;
  // A token already cancelled stops the run before any process is started.
  if (token && token->isCancelled()) return std::unexpected(ChurnscopeError::of(Kind::Cancelled));
  // A window of 0, -1 or 81 is refused here as GitFailed, again without launching git.
  if (query.kind == GitMetadataQuery::Kind::History &&
      (query.window < 1 || query.window > kMaximumHistoryWindow)) {
    return std::unexpected(ChurnscopeError::of(Kind::GitFailed));
  }
  ChildOptions options;
  options.argv = {git_};
  for (auto& argument : commandLine(workspace, query)) options.argv.push_back(std::move(argument));
  options.environment = environment();
  options.output = OutputTarget::Capture;
  options.errors = OutputTarget::Capture;
  // History output may reach 524,288 bytes; every other query is held to 16,384.
  options.outputLimit =
      query.kind == GitMetadataQuery::Kind::History ? kHistoryOutputLimit : kIdentityOutputLimit;
  options.errorLimit = kErrorCaptureLimit;
  options.timeLimitMs = kGitTimeLimitMs;
  options.terminateGraceMs = kGitTerminateGraceMs;
  // Reaching either cap stops the child instead of reading on, which run() then reports as a
  // flood.
  options.stopAtOutputLimit = true;
  options.afterExitDrainMs = kGitAfterExitDrainMs;
  // The lambda captures the token by reference; this holds because runChild returns before run()
  // does.
  if (token) options.stopCheck = [&token] { return token->isCancelled(); };
  auto result = runChild(options);
  if (!result) {
    // Cancellation is checked first, so a child the token stopped reports Cancelled rather than
    // TimedOut or GitFailed.
    if (token && token->isCancelled()) return std::unexpected(ChurnscopeError::of(Kind::Cancelled));
    if (result.error() == ChildError::TimedOut) return std::unexpected(ChurnscopeError::of(Kind::GitTimedOut));
    return std::unexpected(ChurnscopeError::of(Kind::GitFailed));  // the launch error's own text is dropped
  }
  // A flood wins over cancellation, even when the token is what stopped the
  // child; cancellation wins over a non-zero status.
  if (result->outputTruncated || result->errorsTruncated) {
    return std::unexpected(ChurnscopeError::of(Kind::GitOutputFlood));
  }
  if (token && token->isCancelled()) return std::unexpected(ChurnscopeError::of(Kind::Cancelled));
  // A child killed by a signal reports the signal number as its status, e.g. SIGKILL gives 9,
  // which callers cannot tell from an exit status of 9.
  const std::int32_t status = result->termSignal != 0 ? result->termSignal : result->exitStatus;
  return GitCommandOutput{status, std::move(result->output)};
}

std::optional<std::string> trimmedText(std::string_view bytes) {
  // Output of exactly 16,384 bytes is still accepted; one byte more, or any invalid UTF-8, yields
  // no text.
  if (bytes.size() > kIdentityOutputLimit || !isValidUtf8(bytes)) return std::nullopt;
  return std::string(plugins::trimWhitespaceAndNewlines(bytes));
}

}  // namespace orvex::churn
