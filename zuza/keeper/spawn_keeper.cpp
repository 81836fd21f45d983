/*
 * Starts the keeper as a grandchild and waits for its startup verdict on a pipe. An intermediate
 * child calls setsid, forks the keeper and exits at once, so the caller only ever reaps the
 * intermediate. The keeper gets the pipe's write end by number in its argv. The result is true
 * only when the first byte read is 'R', false on 'F', on another byte or on end of file, and an
 * error if nothing arrives within kKeeperReadyTimeoutMs.
 */
#include "zuza/keeper/spawn_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "zuza/core/decimal.h"
#include "zuza/core/fd.h"
#include "zuza/core/session_dir.h"

extern char** environ;

namespace orvex::zuza {
namespace {

constexpr int kChildFailureStatus = 127;

void writeFailure(int fd) {
  char f = 'F';
  (void)writeRetry(fd, &f, 1);
}

Result<void> fixTerminalEnvironment() {
  const char* term = std::getenv("TERM");
  // A usable TERM is left alone, while an unset, empty or dumb one is replaced. This happens
  // before forking so the keeper inherits it.
  if (term != nullptr && *term != '\0' && std::string_view(term) != "dumb") return {};
  if (::setenv("TERM", "xterm-256color", 1) != 0 || ::setenv("COLORTERM", "truecolor", 1) != 0 ||
      ::unsetenv("TERMINFO") != 0) {
    return fail(Error::SetTerminalEnvironmentFailed);
  }
  return {};
}

[[noreturn]] void execKeeperChild(int readyFd, std::vector<char*>& argv) {
  const int flags = retryInterrupted([&] { return ::fcntl(readyFd, F_GETFD); });
  int rc = -1;
  // The pipe was made close-on-exec, so the flag is cleared here to keep this one end open across
  // execve for the keeper to report on.
  if (flags >= 0) rc = retryInterrupted([&] { return ::fcntl(readyFd, F_SETFD, flags & ~FD_CLOEXEC); });
  if (rc < 0) {
    writeFailure(readyFd);
    ::_exit(kChildFailureStatus);
  }
  ::execve(argv[0], argv.data(), environ);
  std::string message = "execvpe failed: " + std::string(errorName(errorFromErrno(errno))) + "\n";
  (void)writeAll(STDERR_FILENO, message);
  writeFailure(readyFd);
  ::_exit(kChildFailureStatus);
}

void reap(pid_t pid) { (void)waitpidRetry(pid, nullptr, 0); }

}  // namespace

Result<bool> spawnKeeperProgram(const std::string& program, std::string_view sessionId,
                                const SpawnOptions& options) {
  if (!options.cwd.empty()) {
    // Opened only to check that cwd exists and is a directory before anything is forked; the
    // descriptor closes at once.
    UniqueFd dir(::open(options.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(errorFromErrno(errno));
  }
  if (auto ok = fixTerminalEnvironment(); !ok) return fail(ok.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(errno == EMFILE ? Error::ProcessFdQuotaExceeded
                                : errno == ENFILE ? Error::SystemFdQuotaExceeded : Error::Unexpected);
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::vector<std::string> args = {
      program,
      "--keeper-exec",
      std::string(sessionId),
      formatUnsigned(options.cols),
      formatUnsigned(options.rows),
      options.cmd,
      options.cwd,
      formatDecimal(writeEnd.get()),
      options.workspace_id,
      options.replica_id,
      options.lease_generation ? formatUnsigned(*options.lease_generation) : std::string(),
      options.migration_id,
      options.agent_kind,
      options.adapter_id,
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t intermediate = ::fork();
  if (intermediate < 0) {
    return fail((errno == EAGAIN || errno == ENOMEM) ? Error::SystemResources : Error::Unexpected);
  }
  if (intermediate == 0) {
    readEnd.reset();
    if (::setsid() < 0) {
      writeFailure(writeEnd.get());
      ::_exit(kChildFailureStatus);
    }
    pid_t keeper = ::fork();
    if (keeper == 0) execKeeperChild(writeEnd.get(), argv);
    if (keeper < 0) {
      writeFailure(writeEnd.get());
      ::_exit(kChildFailureStatus);
    }
    ::_exit(0);
  }

  // The parent's own copy of the write end must close, or the pipe would never reach end of file
  // when the keeper and intermediate exit without writing.
  writeEnd.reset();
  pollfd entry{readEnd.get(), POLLIN, 0};
  // An interrupted wait starts over with the full time.
  const int ready = pollRetry(&entry, 1, kKeeperReadyTimeoutMs);
  if (ready < 0) {
    Error e = errno == ENOMEM ? Error::SystemResources : Error::Unexpected;
    reap(intermediate);
    return fail(e);
  }
  if (ready == 0) {
    readEnd.reset();
    ::kill(-intermediate, SIGKILL);
    ::kill(intermediate, SIGKILL);
    reap(intermediate);
    return fail(Error::KeeperStartupTimeout);
  }
  char byte = 0;
  ssize_t n = readRetry(readEnd.get(), &byte, 1);
  readEnd.reset();
  reap(intermediate);
  return n == 1 && byte == 'R';
}

Result<bool> spawnKeeper(std::string_view sessionId, const SpawnOptions& options) {
  char buffer[kPathBufferSize];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail(errorFromErrno(errno));
  // readlink neither terminates the string nor reports truncation, so a result that fills the
  // buffer is treated as too long.
  if (static_cast<size_t>(n) >= sizeof buffer) return fail(Error::NameTooLong);
  return spawnKeeperProgram(std::string(buffer, static_cast<size_t>(n)), sessionId, options);
}

}  // namespace orvex::zuza
