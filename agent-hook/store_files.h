// File operations of the history store and of the hook's scratch files:
// folders made 0700, files made 0600 before they get their final name and
// replaced atomically, bounded reads that never follow a final symbolic
// link, and a private scratch folder per hook run. Errors are errno values.
// Thread-safety: as the system calls they wrap.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/posix/bounded_read.h"  // readBoundedFile, which the hook's stores use

namespace orvex::hook {

// Creates `dir` and every missing folder above it, each with mode 0700; an
// existing folder is left as it is.
std::expected<void, int> createDirectories(const std::string& dir);
// createDirectories for the folder that holds `file`.
std::expected<void, int> createParentDirectory(const std::string& file);

// Replaces `path` with `bytes`: a new file created 0600 beside it, written
// and renamed over it, so a reader sees the old file or the new one.
std::expected<void, int> writeFileAtomically(const std::string& path, std::string_view bytes);

// Something exists at `path` (a symbolic link counts by what it points to).
bool pathExists(const std::string& path);

// A fresh version 4 UUID from the kernel's random source.
std::string randomUuid();

// A folder only this user can enter (0700), made under $TMPDIR (when it is an
// absolute path) or /tmp, and removed with what it holds when the object
// goes away.
class ScratchFolder {
 public:
  static std::optional<ScratchFolder> create();
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::string& path() const { return path_; }
  // A path inside the folder: `prefix` followed by a fresh UUID.
  std::string uniquePath(std::string_view prefix) const;

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orvex::hook
