// Whether the user's login shell can find a tool: the shell runs as a login,
// interactive shell (so its start-up files set PATH as they would for the
// user), resets its SIGTERM trap and execs a plain run of itself with
// "command -v -- NAME". The answer is that run's exit status; a shell that
// takes longer than its time limit (about five seconds) is killed and counts
// as "no".
//
// One call runs one child and reaps it before returning; thread-compatible
// (it waits for its own child by pid only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zuza/core/error.h"

namespace orvex::zuza {

// Polls for the child's end this far apart, for at most the time limit.
inline constexpr int kProbePollIntervalMs = 10;
inline constexpr int kProbeTimeLimitMs = 5000;
// The command text, its terminating zero included, fits this buffer.
inline constexpr std::size_t kProbeCommandBuffer = 256;

// The child's argument vector for `shell` and `executable` (for tests);
// NoSpaceLeft when the command text does not fit its buffer.
Result<std::vector<std::string>> preflightProbeArguments(std::string_view shell, std::string_view executable);

// True when the tool is available. Errors: SystemResources, Unexpected,
// NoSpaceLeft.
Result<bool> runPreflightShellProbe(std::string_view executable, int timeLimitMs = kProbeTimeLimitMs);

}  // namespace orvex::zuza
