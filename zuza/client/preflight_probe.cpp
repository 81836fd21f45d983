#include "zuza/client/preflight_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/posix/child_start.h"
#include "common/posix/retrying_calls.h"
#include "zuza/core/log.h"
#include "zuza/keeper/shell_child.h"

namespace orvex::zuza {
namespace {

// Used when PATH is unset, for a shell name without "/".
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/bin/:/usr/bin";

// Starts the probe as execvpe would, with an explicit fallback search path:
// each candidate in turn until one executes. Its output goes nowhere. No
// pid when none could be executed; EAGAIN when no process could be made.
std::expected<std::optional<pid_t>, int> startProbeChild(std::vector<std::string> argv,
                                                         const std::vector<std::string>& candidates) {
  ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.streams[1] = ChildStream::nullDevice();
  launch.streams[2] = ChildStream::nullDevice();
  launch.defaultSignals = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD};
  for (const std::string& path : candidates) {
    launch.program = path;
    auto pid = startChild(launch);
    if (pid) return *pid;
    if (pid.error() == EAGAIN) return std::unexpected(EAGAIN);
  }
  return std::nullopt;
}

// Where execvpe would look for `shell`: itself when it contains "/", else
// each PATH directory in turn.
std::vector<std::string> execCandidates(std::string_view shell) {
  std::vector<std::string> out;
  if (shell.find('/') != std::string_view::npos || shell.empty()) {
    out.emplace_back(shell);
    return out;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv != nullptr ? pathEnv : kDefaultSearchPath;
  while (true) {
    const std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(shell);
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> preflightProbeArguments(std::string_view shell, std::string_view executable) {
  std::string command = "command -v -- " + std::string(executable) + " >/dev/null 2>&1";
  if (command.size() + 1 > kProbeCommandBuffer) return fail(Error::NoSpaceLeft);
  return std::vector<std::string>{std::string(shell), "-lic", "trap - TERM; exec \"$1\" -c \"$2\"",
                                  "orvex-preflight", std::string(shell), std::move(command)};
}

Result<bool> runPreflightShellProbe(std::string_view executable, int timeLimitMs) {
  const char* shellEnv = std::getenv("SHELL");
  const std::string shell = shellEnv != nullptr ? shellEnv : "/bin/bash";
  // A SHELL value the keeper would refuse is not run at all.
  if (shell.size() > kMaxShellPath) return false;
  auto args = preflightProbeArguments(shell, executable);
  if (!args) return fail(args.error());
  // A shell that cannot be executed answers no, as one that exits with 127.
  const auto started = startProbeChild(std::move(*args), execCandidates(shell));
  if (!started) return fail(Error::SystemResources);
  if (!*started) return false;
  const pid_t pid = **started;

  const int pollLimit = timeLimitMs / kProbePollIntervalMs;
  for (int polls = 0; polls < pollLimit; ++polls) {
    int status = 0;
    const pid_t r = waitpidRetry(pid, &status, WNOHANG);
    if (r == pid) return (status & 0xff7f) == 0;
    if (r < 0) return false;  // the child was reaped elsewhere: no answer to be had
    (void)sleepMs(kProbePollIntervalMs);
  }
  ::kill(pid, SIGKILL);
  (void)waitpidRetry(pid, nullptr, 0);
  return false;
}

}  // namespace orvex::zuza
