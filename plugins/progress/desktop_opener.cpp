/*
 * Turns an open request into a started opener process: folderToOpen reduces the path to a folder,
 * and startOpener launches the given program with that folder in its own session and reaps it on a
 * detached thread. systemOpenDirectory first looks xdg-open up on PATH and then hands off to
 * startOpener.
 */
#include "plugins/progress/desktop_opener.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/posix/child_start.h"
#include "common/posix/retrying_calls.h"
#include "plugins/progress/executable_search.h"

namespace orvex::progress {

std::filesystem::path folderToOpen(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return path;
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "GATES.md" has an empty parent, so the current folder "." is given
  // instead.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::expected<void, std::string> startOpener(const std::filesystem::path& opener, const OpenRequest& request) {
  const std::string folder = folderToOpen(request.path).string();
  ChildLaunch launch;
  launch.program = opener.string();
  // argv[0] is the program's file name and the folder is the only argument, so a file path never
  // reaches the opener itself.
  launch.argv = {opener.filename().string(), folder};
  launch.streams = {ChildStream::nullDevice(), ChildStream::nullDevice(), ChildStream::inherited()};
  launch.group = ChildGroup::NewSession;  // a desktop helper outlives us and our terminal
  launch.closeOtherDescriptors = true;
  launch.allSignalsDefault = true;
  const auto started = startChild(launch);
  if (!started) return std::unexpected("The folder could not be opened: " + std::string(std::strerror(started.error())));
  const pid_t pid = *started;
  // The call returns at once while this thread waits on the child, so no zombie is left behind;
  // the pid is captured by value.
  std::thread([pid] {
    int status = 0;
    (void)waitpidRetry(pid, &status, 0);
  }).detach();
  return {};
}

std::expected<void, std::string> systemOpenDirectory(const OpenRequest& request) {
  const char* path = std::getenv("PATH");
  const auto opener = findExecutable(Environment{{"PATH", path != nullptr ? path : ""}}, {"xdg-open"}, {});
  if (!opener) return std::unexpected(std::string("The folder could not be opened: xdg-open was not found."));
  return startOpener(*opener, request);
}

}  // namespace orvex::progress
