/*
 * Implements the system desktop with external tools looked up on the PATH of an injected
 * environment, not the process's own. variable and findTool read that environment. reveal starts
 * xdg-open through startUnawaited, which calls startDetached and gives the child's pid to a
 * detached thread that waits for it. copy instead runs the clipboard tool to completion through
 * runChild, with the path on its standard input and a time limit. Failures come back as
 * BranchyardError values in std::expected.
 */
#include "plugins/worktrees/desktop.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/posix/child_process.h"
#include "common/posix/child_start.h"
#include "common/posix/retrying_calls.h"

extern char** environ;

namespace orvex::branchyard {

namespace {

// Returns the value of the first entry whose name is exactly `name`. Checking for '=' right after
// the prefix keeps "PATHX=/a" from matching "PATH". A missing variable and "PATH=" with nothing
// after it both give "". Example: "PATH=/bin" gives "/bin".
std::string variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

// Walks PATH left to right and returns the first regular, executable file named `name`, as dir +
// "/" + name. Empty entries are skipped, so they never mean the current directory. Example: PATH
// "/a::/b" checks "/a/xclip", then "/b/xclip".
std::optional<std::string> findTool(const std::vector<std::string>& environment, std::string_view name) {
  const std::string pathList = variable(environment, "PATH");
  std::string_view list = pathList;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // The last entry has no colon, and substr(0, npos) already took the rest of the list.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // environ is this process's null-terminated array of entries; each one is copied into the
  // result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<pid_t, BranchyardError> startDetached(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& environment,
                                                    const std::optional<std::string>& workingDirectory) {
  ChildLaunch launch;
  // argv.front() is the program to execute, so argv must not be empty; the same path is also
  // passed as argv[0].
  launch.program = argv.front();
  launch.argv = argv;
  launch.environment = environment;
  launch.workingDirectory = workingDirectory;
  // All three standard streams go to the null device, and the child gets a process group of its
  // own, as the header describes.
  launch.streams = {ChildStream::nullDevice(), ChildStream::nullDevice(), ChildStream::nullDevice()};
  launch.group = ChildGroup::Own;
  launch.closeOtherDescriptors = true;
  launch.allSignalsDefault = true;
  const auto started = startChild(launch);
  if (!started) return std::unexpected(BranchyardError::platform(started.error()));
  return *started;
}

std::expected<void, BranchyardError> startUnawaited(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment) {
  const auto started = startDetached(argv, environment, std::nullopt);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  // Nothing else waits for this pid. This thread blocks in waitpid until the child ends, so a
  // finished viewer is reaped and its status discarded.
  std::thread([pid] {
    int status = 0;
    (void)waitpidRetry(pid, &status, 0);
  }).detach();
  return {};
}

SystemDesktop::SystemDesktop(std::vector<std::string> environment) : environment_(std::move(environment)) {}

std::expected<void, BranchyardError> SystemDesktop::reveal(const std::string& path) {
  // When xdg-open is not on PATH, the error is a platform error with ENOENT, which is what the
  // reveal test checks.
  const std::optional<std::string> opener = findTool(environment_, "xdg-open");
  if (!opener) return std::unexpected(BranchyardError::platform(ENOENT));
  // Only the parent folder is opened: "/src/app.feature" opens "/src". A bare name such as "app"
  // has an empty parent, so "/" is opened.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = "/";
  return startUnawaited({*opener, folder}, environment_);
}

std::expected<void, BranchyardError> SystemDesktop::copy(const std::string& path) {
  std::vector<std::string> argv;
  // Wayland is checked first. When WAYLAND_DISPLAY is set, only wl-copy is tried, even if DISPLAY
  // is also set. With no display, or with no tool on PATH, argv stays empty.
  if (!variable(environment_, "WAYLAND_DISPLAY").empty()) {
    if (auto tool = findTool(environment_, "wl-copy")) argv = {*tool};
  } else if (!variable(environment_, "DISPLAY").empty()) {
    if (auto tool = findTool(environment_, "xclip")) argv = {*tool, "-selection", "clipboard", "-in"};
  }
  if (argv.empty()) return std::unexpected(BranchyardError::commandFailed(kCopyFailed));
  ChildOptions options;
  options.argv = std::move(argv);
  options.environment = environment_;
  // The path's bytes are the tool's whole standard input, with no line end added.
  options.input = path;
  options.output = OutputTarget::Null;
  options.errors = OutputTarget::Null;
  options.timeLimitMs = kClipboardTimeLimitMs;
  options.terminateGraceMs = 250;
  const auto ran = runChild(options);
  // A start failure, a nonzero exit and a tool stopped at the time limit all become the same
  // copy-failed error.
  if (!ran || !ran->exitedWith(0)) return std::unexpected(BranchyardError::commandFailed(kCopyFailed));
  return {};
}

}  // namespace orvex::branchyard
