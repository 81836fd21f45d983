// The bounded runner every git command of branchyard goes through: a fixed
// executable and argument prefix, a fixed six-variable environment, standard
// input from the null device, both output streams captured under caps, and
// a time limit past which the child is asked to end, then killed; a flood of
// either stream stops it the same way at once. A run that was stopped or
// flooded, that ended past its time limit, or whose pipes stayed open after
// it exited, fails as a whole; a non-zero exit status is the caller's to
// judge (requireSuccess, firstLine...).
//
// Blocking: a run holds the calling thread until the child has ended and its
// output is collected. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "plugins/worktrees/errors.h"

namespace orvex::branchyard {

// Bytes kept of a git command's standard output; its standard error keeps
// at most kErrorCaptureBytes of that. Past either the child is stopped.
inline constexpr std::size_t kGitOutputLimit = 2'097'152;
inline constexpr std::size_t kErrorCaptureBytes = 65'536;
// How long a child has after SIGTERM before it is killed.
inline constexpr std::int64_t kTerminateGraceMs = 250;
// How long the output pipes may stay open after git exited (something it
// started still holds them) before the run fails.
inline constexpr std::int64_t kAfterExitDrainMs = 500;
// Time limits of the git commands, in seconds.
inline constexpr double kGitTimeLimit = 20.0;
inline constexpr double kStatusWindowTimeLimit = 2.0;
inline constexpr double kMergeRemoveTimeLimit = 28.0;
// Error texts are cut to this many scalars before they are shown or sent.
inline constexpr std::size_t kErrorTextScalars = 300;

struct CommandResult {
  int status = 0;  // the exit code, or the number of the signal that ended the child
  std::string stdoutBytes;
  std::string stderrBytes;
};

// The environment every git child gets, and nothing else: HOME from the
// plug-in (or the account), a C locale, a system PATH, no prompts, no
// optional locks.
std::vector<std::string> gitEnvironment();

// One bounded run of `executable` with `arguments` (argv[0] excluded).
// Standard output that passes `outputLimit` stops the child there as always,
// but the run keeps what was captured and says so, for callers to whom any
// output at all is the answer; every other bound fails it as runBounded does.
struct CappedResult {
  CommandResult result;
  bool outputCapped = false;
};
std::expected<CappedResult, BranchyardError> runUpToOutputCap(const std::string& executable,
                                                              const std::vector<std::string>& arguments,
                                                              const std::optional<std::string>& workingDirectory,
                                                              std::size_t outputLimit, double timeLimitSeconds);
// The same run, failing as a whole when the output passed its limit.
std::expected<CommandResult, BranchyardError> runBounded(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::optional<std::string>& workingDirectory,
                                                         std::size_t outputLimit, double timeLimitSeconds);

class CommandRunner {
 public:
  // Tests point the runner at another git; the plug-in always uses /usr/bin/git.
  explicit CommandRunner(std::string gitExecutable = "/usr/bin/git") : git_(std::move(gitExecutable)) {}

  // git with the fixed prefix, "-C" `directory`, then `arguments`.
  std::expected<CommandResult, BranchyardError> git(const std::string& directory,
                                                    const std::vector<std::string>& arguments,
                                                    double timeLimitSeconds) const;
  // The argv after the executable that git() runs.
  static std::vector<std::string> gitArguments(const std::string& directory, const std::vector<std::string>& arguments);
  const std::string& executable() const { return git_; }

 private:
  std::string git_;
};

// Nothing for status 0; otherwise commandFailed with git's standard error,
// display-safe, cut to kErrorTextScalars.
std::expected<void, BranchyardError> requireSuccess(const CommandResult& result);
// requireSuccess, then the first non-empty line of the output (notRepository
// when there is none).
std::expected<std::string, BranchyardError> firstLine(const CommandResult& result);
// The first non-empty line of a successful run, else nothing.
std::optional<std::string> firstLineIfSucceeded(const CommandResult& result);
// Display-safe text of an error message from outside, cut for showing.
std::string errorText(std::string_view text);

}  // namespace orvex::branchyard
