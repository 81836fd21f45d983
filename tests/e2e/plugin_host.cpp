/*
 * Starts a plug-in with its three standard streams on pipes and keeps the parent ends: `in_` for
 * requests, `out_` for answers, `err_` for diagnostics. `readLine` and `finish` both feed `out_`
 * into the same `lines_` buffer, so lines that `readLine` read but did not hand out come back in
 * `Ending::rest`. `finish` closes input, drains both outputs until they end or the limit passes,
 * kills the plug-in only if an output is still open, then reaps it. It sets `pid_` to -1
 * afterwards, so the destructor does not kill or reap a second time.
 */
#include "tests/e2e/plugin_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/posix/child_process.h"
#include "common/posix/child_start.h"

namespace orvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped at 0. A zero timeout makes poll look once without
// waiting, whereas a negative one would make it wait forever.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

PluginHost::PluginHost(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnvironment) {
  // With SIGPIPE ignored, a write to a plug-in whose input is closed fails with EPIPE, so `send`
  // returns false instead of the test process dying.
  signal(SIGPIPE, SIG_IGN);
  auto in = openPipe();
  auto out = openPipe();
  auto err = openPipe();
  // If a pipe cannot be made, no child is started: `pid_` stays -1, `send` returns false and the
  // destructor does nothing.
  if (!in || !out || !err) return;
  ChildLaunch launch;
  launch.argv = argv;
  // The extra variables replace the test's own of the same names, so that
  // "DISPLAY=" really leaves the plug-in without a display.
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const std::string& entry : extraEnvironment) {
    const std::size_t equals = entry.find('=');
    // A text without '=' becomes a name with an empty value, because `substr(0, npos)` is the
    // whole text. For example, "DISPLAY=" and "DISPLAY" both give ("DISPLAY", "").
    overrides.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  launch.environment = environmentWith(overrides);
  // The child's stdin is the read end of `in`, and its stdout and stderr are the write ends of
  // `out` and `err`.
  launch.streams = {ChildStream::descriptor(in->read.get()), ChildStream::descriptor(out->write.get()),
                    ChildStream::descriptor(err->write.get())};
  // The child keeps no copy of the parent's pipe ends; a copy of the input's write end would keep
  // the plug-in from ever seeing end of input.
  launch.closeOtherDescriptors = true;
  // An ignored disposition survives exec, so SIGPIPE is set back to its default in the child.
  launch.defaultSignals = {SIGPIPE};
  auto started = startChild(launch);
  if (!started) return;
  pid_ = *started;
  in_ = std::move(in->write);
  out_ = std::move(out->read);
  err_ = std::move(err->read);
}

PluginHost::~PluginHost() {
  if (pid_ > 0) {
    // `pid_` is positive only while a started child has not yet been reaped by `finish`.
    kill(pid_, SIGKILL);
    (void)waitpidRetry(pid_, nullptr, 0);
  }
}

// Returns false once input was closed or a write fails, for example with EPIPE when the plug-in's
// read end is gone.
bool PluginHost::send(std::string_view bytes) { return in_.valid() && writeAllBytes(in_.get(), bytes).has_value(); }

void PluginHost::closeInput() {
  in_.reset();
}

std::optional<std::string> PluginHost::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Complete lines already buffered are handed out first, one per call, without polling.
    if (auto line = lines_.take()) return line;
    // After end of output no more data can arrive; any unfinished text stays in `lines_` for
    // `finish`.
    if (outputEnded_) return std::nullopt;
    pollfd fd{out_.get(), POLLIN, 0};
    // Even with the limit used up, this polls once with timeout 0, so output already waiting is
    // still read. A timeout or a poll error gives nothing.
    if (pollRetry(&fd, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = readRetry(out_.get(), buffer, sizeof buffer);
    // Both end of file and a read error mark the output ended; the loop goes round once more so a
    // line completed by earlier data is still taken.
    if (n <= 0) {
      outputEnded_ = true;
      continue;
    }
    lines_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

PluginHost::Ending PluginHost::finish(std::chrono::milliseconds limit) {
  // Closing input first lets the plug-in see end of input and exit on its own.
  closeInput();
  Ending ending;
  const auto deadline = Clock::now() + limit;
  bool outOpen = true;
  bool errOpen = true;
  bool lastLookTaken = false;
  while ((outOpen || errOpen) && !lastLookTaken) {
    // Past the limit, one look without waiting: what the plug-in already
    // wrote is collected before it is killed.
    lastLookTaken = remainingMs(deadline) == 0;
    // A descriptor of -1 makes poll skip that entry, so a stream already at end of file is not
    // polled again.
    pollfd fds[2] = {{outOpen ? out_.get() : -1, POLLIN, 0}, {errOpen ? err_.get() : -1, POLLIN, 0}};
    if (pollRetry(fds, 2, remainingMs(deadline)) <= 0) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets `revents`; the read then returns 0 and marks that stream closed.
      if (fds[i].revents == 0) continue;
      const ssize_t n = readRetry(i == 0 ? out_.get() : err_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      if (i == 0) {
        lines_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else {
        ending.err.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // A stream still open means the plug-in did not finish writing within the limit. Killing it lets
  // the wait below return.
  if (outOpen || errOpen) kill(pid_, SIGKILL);
  int status = 0;
  (void)waitpidRetry(pid_, &status, 0);
  pid_ = -1;
  // A plug-in ended by a signal, including the SIGKILL above, reports -1.
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // This holds the lines `readLine` never returned, as well as everything read during `finish`.
  ending.rest = lines_.takeRest();
  return ending;
}

SleepingProcess::SleepingProcess() {
  ChildLaunch launch;
  launch.argv = {"/bin/sleep", "600"};
  pid_ = startChild(launch).value_or(-1);
}

SleepingProcess::~SleepingProcess() { end(); }

void SleepingProcess::end() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)waitpidRetry(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace orvex::e2e
