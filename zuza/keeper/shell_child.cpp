/*
 * Turns a freshly forked child into the session's shell, in a fixed order. It resets signal
 * dispositions, starts a new session, and takes the pseudo-terminal slave as controlling terminal
 * and standard streams. It then changes directory, builds argv and calls execve. Any failing step
 * returns a mapped Error instead of going on, and chdirError and execError translate errno for the
 * two calls whose failures are reported in detail.
 */
#include "zuza/keeper/shell_child.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "zuza/keeper/keeper_log.h"

extern char** environ;

namespace orvex::zuza {
namespace {

constexpr int kResetSignals[] = {SIGABRT, SIGALRM, SIGBUS, SIGCHLD, SIGFPE, SIGHUP,  SIGILL,
                                 SIGINT,  SIGPIPE, SIGSEGV, SIGTRAP, SIGTERM, SIGQUIT};

// The script run by an interactive login shell for a command: it drops the
// shell's SIGTERM trap and replaces the shell by `$2 -c "$1"`.
constexpr const char* kCommandScript = "trap - TERM; exec \"$2\" -c \"$1\"";

Error chdirError(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EIO:
    case ELOOP: return Error::FileSystem;
    default: return Error::Unexpected;
  }
}

Error execError(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOTDIR: return Error::NotDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case ENOMEM: return Error::SystemResources;
    case EIO: return Error::InputOutput;
    case EISDIR: return Error::IsDir;
    default: return Error::Unexpected;
  }
}

// The first environment entry named SHELL, even an empty one.
std::optional<std::string> firstShellEntry() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "SHELL=", 6) == 0) return std::string(*entry + 6);
  }
  return std::nullopt;
}

}  // namespace

Error execShellChild(int master, int slave, std::string_view command, std::string_view workingDirectory) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Ignored dispositions survive both fork and exec, so each listed signal is set back to its
  // default for the shell.
  for (int sig : kResetSignals) ::sigaction(sig, &dfl, nullptr);

  if (::setsid() < 0) return Error::ProcessGroupFailed;
  // TIOCSCTTY needs a session leader with no controlling terminal, which is why setsid must come
  // first.
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) {
    keeperlog::logControllingTerminalFailed(errno);
    return Error::SetControllingTerminalFailed;
  }
  for (int target = 0; target <= 2; ++target) {
    if (dup2Retry(slave, target) < 0) return Error::Unexpected;
  }
  // If the slave already is 0, 1 or 2, closing it would close a standard stream that was just set.
  if (slave > 2) ::close(slave);
  ::close(master);

  if (!workingDirectory.empty()) {
    if (workingDirectory.size() > kMaxShellPath) return Error::NameTooLong;
    std::string dir(workingDirectory);
    if (::chdir(dir.c_str()) != 0) return chdirError(errno);
  }

  std::string shell = firstShellEntry().value_or("/bin/bash");
  if (shell.size() > kMaxShellPath) return Error::ShellPathTooLong;

  std::vector<std::string> args;
  if (!command.empty()) {
    if (command.size() >= kMaxCommandSize) return Error::CommandTooLong;
    // The login interactive shell runs kCommandScript with $0 orvex-command, $1 the command and $2
    // the shell path, so the login setup runs before the command does.
    args = {shell, "-lic", kCommandScript, "orvex-command", std::string(command), shell};
  } else {
    std::string_view path = shell;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.size() > kMaxShellName) return Error::ShellNameTooLong;
    // For /bin/zsh/ the trailing slash is dropped and argv[0] becomes -zsh, the leading dash that
    // marks a login shell; a path without a slash is used whole.
    args = {"-" + std::string(last)};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(shell.c_str(), argv.data(), environ);
  return execError(errno);
}

}  // namespace orvex::zuza
