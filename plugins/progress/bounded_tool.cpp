/*
 * Runs one child with the caller's argv and directory, both streams captured together, and turns
 * the bounds into errors: a timeout becomes CheckerTimedOut, any other start or run failure passes
 * through as a ChildError, and output cut at the limit becomes CheckerOutputTooLarge.
 */
#include "plugins/progress/bounded_tool.h"

namespace orvex::progress {

std::expected<ChildResult, ToolRunFailure> runBoundedTool(std::vector<std::string> argv,
                                                          const std::filesystem::path& workingDirectory,
                                                          const ToolBounds& bounds) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.workingDirectory = workingDirectory.string();
  options.output = OutputTarget::Capture;
  options.errors = OutputTarget::SameAsOutput;
  options.outputLimit = bounds.outputLimit;
  // Kills the child at the output limit rather than letting it keep writing.
  options.killAtOutputLimit = true;
  options.timeLimitMs = bounds.timeLimitMs;
  options.terminateGraceMs = bounds.terminateGraceMs;
  std::expected<ChildResult, ChildError> result = runChild(options);
  if (!result) {
    if (result.error() == ChildError::TimedOut) {
      return std::unexpected(ProgressError{ProgressErrorKind::CheckerTimedOut, {}});
    }
    return std::unexpected(result.error());
  }
  // Checked only after success, so a complete exit with truncated output is still refused.
  if (result->outputTruncated) return std::unexpected(ProgressError{ProgressErrorKind::CheckerOutputTooLarge, {}});
  return std::move(*result);
}

}  // namespace orvex::progress
