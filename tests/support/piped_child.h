// A program run as a child with pipes on its standard input and output, as
// a client of a line protocol drives it: lines are read as they come, each
// stamped with the time of the read that completed it, or counted in bulk
// when only their arrival matters. Standard error is appended to a file, or
// inherited so that a failing child says why on the caller's.
//
// The child is started with posix_spawn from an explicit path (no PATH
// search), with the caller's environment unless one is given; the pipes are
// close-on-exec, so it holds its three standard streams and what the caller
// itself leaves open. Starting one sets SIGPIPE to ignored in the caller, so
// a write to a child that has gone away fails instead of ending the caller.
//
// Thread-safety: one thread reads; send may be called from one other thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_buffer.h"
#include "common/posix/unique_fd.h"

namespace orvex::e2e {

using Clock = std::chrono::steady_clock;

struct PipedChildOptions {
  std::vector<std::string> argv = {};                        // argv[0] is the program's path
  std::optional<std::vector<std::string>> environment = {};  // absent: the caller's
  std::optional<std::filesystem::path> stderrPath = {};      // appended to; absent: inherited
};

struct RawLine {
  std::string text;  // without its line feed
  Clock::time_point at;
};

class PipedChild {
 public:
  explicit PipedChild(PipedChildOptions options);
  // A child still running is killed and reaped.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Why the child did not start; empty once it did.
  const std::string& startError() const { return startError_; }

  // Writes all of `data`; false once the child no longer reads.
  bool send(std::string_view data);
  void closeInput() { in_.reset(); }

  // The next whole line, or nothing once the deadline has passed or the
  // output has ended. A call that comes to read after its deadline still
  // takes one chunk already waiting (without waiting) and returns the line
  // it completes: on a busy machine a line already in the pipe is never
  // reported missing. That look is taken once per deadline, so a caller
  // that loops on one deadline is not kept past it by a child that never
  // stops writing.
  std::optional<RawLine> nextLine(Clock::time_point deadline);

  // Blocks until `count` more line feeds have arrived; false at the end of
  // the output. What this call read is kept in bulkText(). For throughput
  // measurements: it neither splits nor copies lines, and is not mixed with
  // nextLine on one child.
  bool readLines(std::size_t count);
  const std::string& bulkText() const { return bulk_; }

  // Closes standard input, reads the output to its end (discarding it) and
  // reaps the child: its exit status, or -1 when a signal ended it.
  int finish();
  // Reaps a child whose output has ended: its exit status, or -1.
  int wait();
  // Ends the child at once and reaps it.
  void kill();

  // Whether its output has ended (it closed it, or ended).
  bool outputEnded() const { return ended_; }
  // Its wait status once it has ended, waiting until `deadline` for a
  // child not reaped yet (without reaping it); nothing while it runs.
  std::optional<int> waitStatus(Clock::time_point deadline) const;

 private:
  pid_t pid_ = -1;
  std::string startError_;
  UniqueFd in_;
  UniqueFd out_;
  LineBuffer lines_;
  std::optional<Clock::time_point> lookedPast_;  // the deadline whose one late look was taken
  Clock::time_point arrived_;
  bool ended_ = false;
  std::string bulk_;
  std::optional<int> reapedStatus_;
};

}  // namespace orvex::e2e
