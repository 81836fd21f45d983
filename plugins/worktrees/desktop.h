// The desktop tools behind "reveal" and "copy": showing a worktree folder in
// the file manager and putting a path on the clipboard. On Linux the folder
// is opened with xdg-open (never the item itself: opening a file could run
// it), and the clipboard is written with wl-copy under Wayland or xclip
// under X, each with a time limit; with no display at all copying fails
// with the plug-in's own copy-failed text. Opened viewers are not waited
// for but are reaped. Tests inject a recording stand-in.
//
// Thread-safety: the system desktop may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <vector>

#include "plugins/worktrees/errors.h"

namespace orvex::branchyard {

inline constexpr const char* kCopyFailed = "Could not copy the path.";
// How long a clipboard tool may take before it is stopped.
inline constexpr std::int64_t kClipboardTimeLimitMs = 5'000;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the folder that holds `path`; returns once the viewer started.
  virtual std::expected<void, BranchyardError> reveal(const std::string& path) = 0;
  // Puts `path` (its UTF-8 bytes, no line end) on the clipboard.
  virtual std::expected<void, BranchyardError> copy(const std::string& path) = 0;
};

class SystemDesktop final : public Desktop {
 public:
  // `environment`: "NAME=value" texts; what PATH and the display variables
  // are read from, and what the tools are started with.
  explicit SystemDesktop(std::vector<std::string> environment);
  std::expected<void, BranchyardError> reveal(const std::string& path) override;
  std::expected<void, BranchyardError> copy(const std::string& path) override;

 private:
  std::vector<std::string> environment_;
};

// The environment of this process as "NAME=value" texts.
std::vector<std::string> processEnvironment();

// Starts `argv` (argv[0] a path) with only `environment`, its streams on the
// null device, in a process group of its own; returns the running child's
// pid for the caller to reap. The error is the platform's (an errno).
std::expected<pid_t, BranchyardError> startDetached(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& environment,
                                                    const std::optional<std::string>& workingDirectory);
// startDetached, and the child reaped later on a thread of its own.
std::expected<void, BranchyardError> startUnawaited(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& environment);

}  // namespace orvex::branchyard
