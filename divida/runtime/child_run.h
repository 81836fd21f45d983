// Running a short-lived child program to completion and collecting what it
// prints: the mechanism behind the backend probe. The child gets exactly
// the given argument vector and environment, /dev/null as standard input
// and a pipe on each of standard output and standard error; no other
// descriptor of the daemon reaches it, and every signal disposition and the
// signal mask are back at their defaults. It runs in a process group of its
// own, so that whatever it started dies with it when it must be stopped.
//
// A ChildRunner is used on the serve loop's thread only; PosixChildRunner
// keeps no state between runs (it may be shared, not used concurrently).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/runtime/child_environment.h"

namespace orvex::divida {

// Bytes taken per read from a child's output pipe.
inline constexpr std::size_t kChildRunReadChunk = 4096;

struct CollectedRun {
  bool exitedNormally = false;  // ended by exit, not by a signal
  int exitStatus = 0;           // its exit status when exitedNormally
  std::string standardOutput;
  std::string standardError;
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // Runs argv (argv[0] is the program's path, not searched for in PATH)
  // until it exits, collecting at most `outputLimit` bytes of each output
  // stream. Failures, each after the child (if started) is killed and
  // reaped: the program cannot be started (the errno's error, such as
  // FileNotFound or AccessDenied); a stream passes `outputLimit`
  // (StreamTooLong); `timeLimitMs` passes first (Timeout). An empty argv, or
  // a NUL byte in an argument, is InvalidRuntimeValue.
  virtual Result<CollectedRun> runAndCollect(std::span<const std::string> argv, const ChildEnvironment& environment,
                                             std::size_t outputLimit, std::uint64_t timeLimitMs) = 0;
};

// The real thing: posix_spawn, a pidfd for the child's exit, poll.
class PosixChildRunner : public ChildRunner {
 public:
  explicit PosixChildRunner(Io& io) : io_(io) {}
  Result<CollectedRun> runAndCollect(std::span<const std::string> argv, const ChildEnvironment& environment,
                                     std::size_t outputLimit, std::uint64_t timeLimitMs) override;

 private:
  Io& io_;  // the monotonic clock
};

}  // namespace orvex::divida
