// A stand-in for the host application: starts a panel plug-in on pipes,
// writes request lines to it, reads its output line by line with a time
// limit, and collects its standard error and exit status at the end. The
// plug-in's descriptors are its three standard streams only.
//
// Thread-safety: a PluginHost belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_buffer.h"
#include "common/posix/unique_fd.h"

namespace orvex::e2e {

class PluginHost {
 public:
  // `extraEnvironment`: "NAME=value" texts that replace or add to the test's
  // own environment.
  PluginHost(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment);
  ~PluginHost();  // a plug-in still running is killed and reaped
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool send(std::string_view bytes);  // false once the plug-in stopped reading
  void closeInput();
  // The next output line without its line feed, or nothing when none came
  // within `limit` (or the output ended). Output already waiting is read
  // even once the limit has passed.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Closes input if still open, reads the rest of the output, waits. At the
  // limit what is already waiting is still read before the plug-in is
  // killed.
  struct Ending {
    int status = -1;  // exit status, or -1 when signalled
    std::string rest;  // output lines not read before
    std::string err;
  };
  Ending finish(std::chrono::milliseconds limit = std::chrono::milliseconds(20'000));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  LineBuffer lines_;
  bool outputEnded_ = false;
};

// A real process for a slot owner: `sleep` started and ended by the test.
class SleepingProcess {
 public:
  SleepingProcess();
  ~SleepingProcess();
  pid_t pid() const { return pid_; }
  void end();  // kill and reap

 private:
  pid_t pid_ = -1;
};

}  // namespace orvex::e2e
