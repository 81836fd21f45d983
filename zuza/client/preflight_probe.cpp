#include "zuza/client/preflight_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zuza/core/log.h"

extern char** environ;

namespace orvex::zuza {
namespace {

// Used when PATH is unset, for a shell name without "/".
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/bin/:/usr/bin";
constexpr int kExecFailedStatus = 127;

// execvpe with an explicit fallback search path; runs in the child, so it
// only touches memory prepared before the fork.
[[noreturn]] void execProbeChild(char* const* argv, const std::vector<std::string>& candidates) {
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0 || ::dup2(devnull, STDERR_FILENO) < 0) {
    ::_exit(kExecFailedStatus);
  }
  if (devnull > STDERR_FILENO) ::close(devnull);
  int lastError = ENOENT;
  for (const std::string& path : candidates) {
    ::execve(path.c_str(), argv, environ);
    if (errno != ENOENT && errno != ENOTDIR) lastError = errno;
  }
  printLoginShellExecFailure(errorName(errorFromErrno(lastError)));
  ::_exit(kExecFailedStatus);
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

void sleepMs(int ms) {
  timespec t{0, static_cast<long>(ms) * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

void printLoginShellExecFailure(std::string_view name) {
  writeStderr("preflight: failed to execute login shell: " + std::string(name) + "\n");
}

Result<std::vector<std::string>> preflightProbeArguments(std::string_view shell, std::string_view executable) {
  std::string command = "command -v -- " + std::string(executable) + " >/dev/null 2>&1";
  if (command.size() + 1 > kProbeCommandBuffer) return fail(Error::NoSpaceLeft);
  return std::vector<std::string>{std::string(shell), "-lic", "trap - TERM; exec \"$1\" -c \"$2\"",
                                  "orvex-preflight", std::string(shell), std::move(command)};
}

Result<bool> runPreflightShellProbe(std::string_view executable, int timeLimitMs) {
  const char* shellEnv = std::getenv("SHELL");
  const std::string shell = shellEnv != nullptr ? shellEnv : "/bin/bash";
  if (shell.size() > kProbeShellPathLimit) return false;
  auto args = preflightProbeArguments(shell, executable);
  if (!args) return fail(args.error());
  std::vector<char*> argv;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = execCandidates(shell);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno == EAGAIN || errno == ENOMEM ? Error::SystemResources : Error::Unexpected);
  if (pid == 0) execProbeChild(argv.data(), candidates);

  const int pollLimit = timeLimitMs / kProbePollIntervalMs;
  for (int polls = 0; polls < pollLimit;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid) return (status & 0xff7f) == 0;
    if (r < 0) return false;  // the child was reaped elsewhere: no answer to be had
    sleepMs(kProbePollIntervalMs);
    ++polls;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace orvex::zuza
