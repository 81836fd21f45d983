/*
 * Runs git and other tools as child processes under output and time caps, and turns their results
 * into BranchyardError values. runUpToOutputCap builds the child options from the fixed
 * environment and maps each way a run can end to a result or an error. runBounded also fails a run
 * whose output reached the cap, and CommandRunner::git adds the fixed git prefix before calling
 * it. requireSuccess, firstLine and firstLineIfSucceeded then judge the exit status and read the
 * first line of the output.
 */
#include "plugins/worktrees/git_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/posix/account_home.h"
#include "common/posix/child_process.h"
#include "common/posix/clock.h"
#include "common/utf8.h"
#include "plugins/kit/unicode_text.h"

namespace orvex::branchyard {

namespace {

// HOME from the environment comes first, then the account's home directory, and an empty value
// when neither is known.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME")) return home;
  return accountHomeDirectory().value_or("");
}

// The first non-empty line of the output, as bytes: what git prints here
// is a path or a branch name, which may be anything but a line feed.
std::optional<std::string> firstNonEmptyLine(const std::string& bytes) {
  // Skips empty lines, e.g. "\n\nabc\ndef" gives "abc"; std::min turns a missing line feed (npos)
  // into the end of the text.
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    if (end > start) return bytes.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// The child gets only these variables: a C locale so git's output is predictable, a fixed system
// PATH, no terminal prompts and no optional locks.
std::vector<std::string> gitEnvironment() {
  return {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "HOME=" + homeDirectory(),
          "LANG=C",               "LC_ALL=C",              "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
}

std::expected<CappedResult, BranchyardError> runUpToOutputCap(const std::string& executable,
                                                              const std::vector<std::string>& arguments,
                                                              const std::optional<std::string>& workingDirectory,
                                                              std::size_t outputLimit, double timeLimitSeconds) {
  // Rounded up to whole milliseconds, e.g. 2.0001 s gives 2001 ms; the deadline is kept so that a
  // run which ends after it can still be failed below.
  const std::int64_t timeLimitMs = static_cast<std::int64_t>(std::ceil(timeLimitSeconds * 1000.0));
  const std::int64_t deadline = monotonicMs() + timeLimitMs;
  ChildOptions options;
  options.argv = {executable};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = gitEnvironment();
  options.workingDirectory = workingDirectory;
  options.output = OutputTarget::Capture;
  options.errors = OutputTarget::Capture;
  options.outputLimit = outputLimit;
  // Standard error is capped at kErrorCaptureBytes, or at the output cap when that is smaller.
  options.errorLimit = std::min(outputLimit, kErrorCaptureBytes);
  // The child is stopped as soon as output reaches the cap, instead of draining the rest.
  options.stopAtOutputLimit = true;
  options.timeLimitMs = timeLimitMs;
  options.terminateGraceMs = kTerminateGraceMs;
  options.afterExitDrainMs = kAfterExitDrainMs;
  const auto ran = runChild(options);
  if (!ran) {
    // A timeout or failed wait is reported as the bounds message, while a child that could not be
    // started becomes a platform error carrying an errno value.
    switch (ran.error()) {
      case ChildError::TimedOut:
      case ChildError::WaitFailed: return std::unexpected(BranchyardError::commandFailed(kGitBoundsMessage));
      case ChildError::NotFound: return std::unexpected(BranchyardError::platform(ENOENT));
      case ChildError::InvalidArguments: return std::unexpected(BranchyardError::platform(EINVAL));
      case ChildError::ExecFailed:
      case ChildError::ResourceFailure: return std::unexpected(BranchyardError::platform(EIO));
    }
  }
  // A child ended by a signal reports the signal number as its status, so the status is non-zero
  // even when the exit status is zero.
  const CommandResult result{ran->termSignal != 0 ? ran->termSignal : ran->exitStatus, ran->output, ran->errors};
  // Stopped at the output cap: the output up to the cap is kept for the
  // caller to judge.
  if (ran->outputTruncated && !ran->errorsTruncated) return CappedResult{result, true};
  // Output that ended only after the limit counts as a run past it.
  if (ran->errorsTruncated || ran->streamsLeftOpen || monotonicMs() >= deadline) {
    // A run that flooded standard error, left its pipes open after exiting, or ended after its
    // deadline fails as a whole.
    return std::unexpected(BranchyardError::commandFailed(kGitBoundsMessage));
  }
  return CappedResult{result, false};
}

std::expected<CommandResult, BranchyardError> runBounded(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::optional<std::string>& workingDirectory,
                                                         std::size_t outputLimit, double timeLimitSeconds) {
  auto ran = runUpToOutputCap(executable, arguments, workingDirectory, outputLimit, timeLimitSeconds);
  if (!ran) return std::unexpected(ran.error());
  // Output that reached the cap is never treated as complete here.
  if (ran->outputCapped) return std::unexpected(BranchyardError::commandFailed(kGitBoundsMessage));
  return std::move(ran->result);
}

std::vector<std::string> CommandRunner::gitArguments(const std::string& directory,
                                                     const std::vector<std::string>& arguments) {
  // The optional-locks flag, disabled colour and a pager of cat keep git from taking locks or
  // adding terminal codes; -C makes git run in the given directory.
  std::vector<std::string> argv = {"--no-optional-locks", "-c", "color.ui=false", "-c", "core.pager=cat", "-C", directory};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::expected<CommandResult, BranchyardError> CommandRunner::git(const std::string& directory,
                                                                 const std::vector<std::string>& arguments,
                                                                 double timeLimitSeconds) const {
  // No working directory is set for the child, since -C already chooses it.
  return runBounded(git_, gitArguments(directory, arguments), std::nullopt, kGitOutputLimit, timeLimitSeconds);
}

std::string errorText(std::string_view text) { return plugins::displaySafePrefix(text, kErrorTextScalars); }

std::expected<void, BranchyardError> requireSuccess(const CommandResult& result) {
  if (result.status == 0) return {};
  const std::string& err = result.stderrBytes;
  // Standard error that is not valid UTF-8 becomes empty text, which userFacingDescription shows
  // as the generic git sentence.
  return std::unexpected(BranchyardError::commandFailed(isValidUtf8(err) ? errorText(err) : std::string()));
}

std::expected<std::string, BranchyardError> firstLine(const CommandResult& result) {
  if (auto ok = requireSuccess(result); !ok) return std::unexpected(ok.error());
  std::optional<std::string> line = firstNonEmptyLine(result.stdoutBytes);
  // A successful run with no non-empty output line is reported as not being inside a repository.
  if (!line) return std::unexpected(BranchyardError::notRepository());
  return *line;
}

std::optional<std::string> firstLineIfSucceeded(const CommandResult& result) {
  // Any non-zero status, including a signal number, gives nothing.
  if (result.status != 0) return std::nullopt;
  return firstNonEmptyLine(result.stdoutBytes);
}

}  // namespace orvex::branchyard
