// One bounded child process, run to its end: an explicit argv (no PATH search
// unless asked), an environment, a working directory, optional bytes for its
// standard input, each output stream captured up to a bound, sent to the null
// device, or written into a descriptor the caller owns, and a time limit.
//
// The child runs in a process group of its own with every descriptor except
// its three standard streams closed, and with the default signal dispositions
// and an empty signal mask. The runner waits through a pidfd and signals only
// through it (and the group it leads, which cannot be reused while the leader
// is unreaped), so a process that was already reaped is never signalled. At
// the time limit the whole group is killed and reaped, and the call fails
// with TimedOut; a limit spent before the runner could look (a busy machine)
// still gets one look that does not wait, so a child that already ended with
// its output waiting is returned. Output past a capture bound is read and dropped, so a child
// never blocks on a full pipe.
//
// A child can also be stopped before its time limit: when a captured stream
// passes its bound, or when the caller's stop check says so. Stopping asks
// the group to end (SIGTERM), goes on draining the pipes through the grace
// and kills the group when the grace ends; the result says why it stopped.
// Once the child has exited, something it started may still hold a captured
// pipe; a caller may bound that wait instead of letting it run to the time
// limit.
//
// Thread-safety: runChild may be called from several threads at once; every
// descriptor it opens is close-on-exec, so concurrent calls do not leak into
// each other's children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

enum class ChildError {
  InvalidArguments,  // empty argv, or an argument or variable holding a NUL byte
  NotFound,          // PATH search asked for and nothing executable found
  ResourceFailure,   // a pipe, the null device, fork or pidfd could not be had
  ExecFailed,        // chdir or execve failed in the child
  TimedOut,          // the time limit passed; the child's group was killed
  WaitFailed,        // poll or waitid failed
};

std::string_view childErrorName(ChildError error);

enum class OutputTarget {
  Capture,     // into ChildResult, up to the bound
  Null,        // /dev/null
  Descriptor,  // the caller's descriptor (outputFd / errorFd)
  SameAsOutput,  // errors only: wherever the output goes, so a capture holds
                 // both streams interleaved as written, under one bound
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name when searchPath
  bool searchPath = false;        // look argv[0] up in the PATH of the child's environment
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; absent: inherited
  std::optional<std::string> workingDirectory;          // absent: the caller's
  std::optional<std::string> input;                     // absent: /dev/null
  OutputTarget output = OutputTarget::Capture;
  OutputTarget errors = OutputTarget::Null;
  int outputFd = -1;  // with OutputTarget::Descriptor
  int errorFd = -1;
  std::size_t outputLimit = 1 << 20;  // bytes kept per captured stream
  // Bytes kept of captured errors when they need a smaller bound than the
  // output (a diagnostic stream that is only ever shown in part).
  std::optional<std::size_t> errorLimit;
  std::int64_t timeLimitMs = 60'000;  // from the start of the call
  // At the time limit the group is first asked to end (SIGTERM) and given
  // this long before it is killed; 0 kills at once.
  std::int64_t terminateGraceMs = 0;
  // Kill the group as soon as a captured stream passes its bound, for
  // children whose further output would be useless anyway; what is already
  // in the pipe is still drained.
  bool killAtOutputLimit = false;
  // Stop the group as soon as a captured stream passes its bound: SIGTERM,
  // then the kill once terminateGraceMs has passed (at once without a
  // grace), for children that deserve the chance to clean up.
  bool stopAtOutputLimit = false;
  // Asked while the child runs, every kStopCheckMs at least; once it answers
  // true the child is stopped as at an output bound and the result has
  // `stopRequested`. It runs on the calling thread and must not block.
  std::function<bool()> stopCheck;
  // Once the child has exited, the longest wait for its captured streams to
  // end. Past it they are closed unread and the result has
  // `streamsLeftOpen`; the time limit no longer applies after the exit.
  // Absent: the streams are awaited until the time limit, which then fails
  // the call with TimedOut.
  std::optional<std::int64_t> afterExitDrainMs;
};

// How often a stop check is asked while the child runs.
inline constexpr std::int64_t kStopCheckMs = 10;

struct ChildResult {
  int exitStatus = -1;  // the status passed to exit, when the child exited
  int termSignal = 0;   // the signal that ended it, when one did
  std::string output;
  std::string errors;
  bool outputTruncated = false;  // the child wrote more than outputLimit
  bool errorsTruncated = false;
  bool stopRequested = false;    // the stop check asked for the end
  bool streamsLeftOpen = false;  // a captured stream was still open afterExitDrainMs after the exit

  bool exitedWith(int status) const { return termSignal == 0 && exitStatus == status; }
};

std::expected<ChildResult, ChildError> runChild(const ChildOptions& options);

// The current environment as "NAME=value" texts, with `overrides` replacing
// or adding variables of the same names.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace orvex
