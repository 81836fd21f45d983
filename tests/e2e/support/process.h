// A child process for end-to-end tests: started with fork and execve from an
// explicit argv (no PATH search), an optional working directory and
// environment, and a chosen shape for each standard stream. Captured output
// is collected while waiting; a child that outlives its time limit is killed
// and the test fails. A child that ended in time is not held to the limit
// because the runner came to it late: its end and the output already
// waiting are still taken. Every descriptor the runner opens is close-on-exec, and
// the child closes every descriptor above 2 before execve, so a child holds
// its three standard streams and nothing else.
//
// Starting the first child sets SIGPIPE to ignored in the test process, so a
// write to a child that has gone away fails with EPIPE instead of ending the
// test; children get the default disposition back.
//
// Thread-safety: a Process belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::e2e {

// Longest any test child may run unless the test says otherwise; generous
// enough for sanitizer builds on a busy machine.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{60'000};

enum class InputMode {
  Text,     // the child reads `stdinText`, then end of input
  Pipe,     // a pipe the test writes to and closes itself (writeStdin, closeStdin)
  DevNull,  // /dev/null
  Closed,   // descriptor 0 is closed in the child
};

enum class OutputMode {
  Capture,     // collected into ProcessResult
  DevNull,     // /dev/null
  DevFull,     // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reading end is already closed: writes fail with EPIPE
  Closed,      // the descriptor is closed in the child
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::optional<std::string> workingDirectory;
  std::optional<std::vector<std::string>> environment;  // absent: the test's own
  InputMode stdinMode = InputMode::Text;
  std::string stdinText;
  OutputMode stdoutMode = OutputMode::Capture;
  OutputMode stderrMode = OutputMode::Capture;
  std::chrono::milliseconds timeLimit = kDefaultTimeLimit;  // counted from the start
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;  // killed at the time limit (the test has already failed)
  int exitStatus = -1;    // the status passed to exit, when the child exited
  int termSignal = 0;     // the signal that ended it, when one did
  std::string out;
  std::string err;

  bool exited(int status) const { return started && termSignal == 0 && exitStatus == status; }
};

class Process {
 public:
  // Starts the child. A failure to start (fork, chdir or execve) fails the
  // test and leaves started() false.
  explicit Process(ProcessOptions options);
  // A child that is still running is killed and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // InputMode::Pipe only. Returns false when the child no longer reads.
  bool writeStdin(std::string_view data);
  void closeStdin();

  // Waits for the child to end while collecting its output, up to the time
  // limit. Only the first call waits; later calls return the same result.
  const ProcessResult& wait();

 private:
  void killAndReap();

  ProcessOptions options_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  bool waited_ = false;
  ProcessResult result_;
};

// Starts a child and waits for it.
ProcessResult runProcess(ProcessOptions options);

// Formats a result for failure messages.
std::string describe(const ProcessResult& result);

}  // namespace orvex::e2e
