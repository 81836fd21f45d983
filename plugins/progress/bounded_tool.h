// One run of an outside program (git, node) the way the readers need it:
// both output streams in one capture, a hard time limit with a short grace
// after SIGTERM, and an output bound past which the program is killed. A
// run that hits either bound is a ProgressError, since what it wrote by
// then cannot be trusted to be whole. Blocking; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/posix/child_process.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// A failure of the run: it could not be started, or ProgressError.
using ToolRunFailure = std::variant<ChildError, ProgressError>;

struct ToolBounds {
  std::int64_t timeLimitMs = 0;
  std::int64_t terminateGraceMs = 0;
  std::size_t outputLimit = 0;
};

std::expected<ChildResult, ToolRunFailure> runBoundedTool(std::vector<std::string> argv,
                                                          const std::filesystem::path& workingDirectory,
                                                          const ToolBounds& bounds);

}  // namespace orvex::progress
