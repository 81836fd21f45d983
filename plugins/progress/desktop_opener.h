// Opening a folder, or showing a file in its folder, for the user: the
// panel's only outward action. On Linux this goes through the desktop's
// xdg-open, looked up through PATH; a file is never opened itself, only its
// parent folder (opening a file could run it), and /usr/bin/open is never
// executed (on Debian it may be openvt, which runs its argument).
//
// The opener is started and not waited for; a detached thread reaps it so
// no zombie stays behind. Its standard input and output are the null
// device (standard output carries the plug-in protocol); its errors go to
// the plug-in's standard error. Callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace orvex::progress {

// What the engine asks to be opened: a path, and whether the action meant a
// folder (ledger paths ending in ".md" are files).
struct OpenRequest {
  std::string path;
  bool markedDirectory = true;
  bool operator==(const OpenRequest&) const = default;
};

// Fails with a description of why nothing was started.
using DirectoryOpener = std::function<std::expected<void, std::string>(const OpenRequest&)>;

// The folder xdg-open is given: the path itself when the file system says
// it is a directory (links followed), else its parent folder.
std::filesystem::path folderToOpen(const std::filesystem::path& path);

// Starts `opener` (a program path) with the folder of `request`.
std::expected<void, std::string> startOpener(const std::filesystem::path& opener, const OpenRequest& request);

// xdg-open from PATH; no opener on PATH is a failure to start.
std::expected<void, std::string> systemOpenDirectory(const OpenRequest& request);

}  // namespace orvex::progress
