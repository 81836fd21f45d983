// A chain of nested folders, each named "d" and holding only the next, made
// and removed one level at a time through descriptors: its whole path may
// be longer than the system takes in one call, so neither the standard
// library's create_directories nor its remove_all can handle it. One
// descriptor is held at a time. Test and bench use only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::progress::testing {

// Makes `depth` nested folders in the existing folder `top`; with a
// `bottomFile` name, an empty file of that name in the deepest one. False
// when the file system refused a step.
inline bool makeFolderChain(const std::filesystem::path& top, int depth, std::string_view bottomFile = {}) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  bool made = true;
  if (!bottomFile.empty()) {
    const int file = ::openat(fd, std::string(bottomFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    made = file >= 0;
    if (made) ::close(file);
  }
  ::close(fd);
  return made;
}

// Removes the chain below `top`, and the `bottomFile` it was made with.
inline void removeFolderChain(const std::filesystem::path& top, std::string_view bottomFile = {}) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return;
  if (!bottomFile.empty()) ::unlinkat(fd, std::string(bottomFile).c_str(), 0);
  for (; depth > 0; --depth) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    if (fd < 0 || ::unlinkat(fd, "d", AT_REMOVEDIR) != 0) break;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace orvex::progress::testing
