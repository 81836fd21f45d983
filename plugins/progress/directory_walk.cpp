#include "plugins/progress/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/posix/retrying_calls.h"
#include "common/posix/unique_fd.h"

namespace orvex::progress {

namespace {

// One listing read; the walk reuses it for every folder.
constexpr std::size_t kListingBufferBytes = 32 * 1024;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A folder the walk is inside of: who it is, where its path ends, and where
// its listing goes on once the walk comes back up.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t pathLength = 0;
  off_t resume = 0;
};

WalkEntryType typeOfStatus(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntryType::Directory;
  if (S_ISREG(mode)) return WalkEntryType::RegularFile;
  return WalkEntryType::Other;
}

WalkEntryType entryType(int folder, unsigned char listedType, const char* name) {
  switch (listedType) {
    case DT_DIR: return WalkEntryType::Directory;
    case DT_REG: return WalkEntryType::RegularFile;
    case DT_UNKNOWN: {
      struct stat st{};
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkEntryType::Unknown;
      return typeOfStatus(st.st_mode);
    }
    default: return WalkEntryType::Other;
  }
}

bool identify(int fd, Level& level) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  level.device = st.st_dev;
  level.inode = st.st_ino;
  return true;
}

class Walk {
 public:
  Walk(const std::filesystem::path& directory, const std::function<bool(const WalkEntry&)>& visit)
      : path_(directory.string()), visit_(visit) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    rootLength_ = path_.size();
  }

  WalkResult run() {
    folder_ = UniqueFd(openRetry(path_.c_str(), kFolderFlags));
    Level root;
    root.pathLength = path_.size();
    if (!folder_.valid() || !identify(folder_.get(), root)) return {};
    levels_.push_back(root);
    WalkResult result{true, std::nullopt};
    while (!levels_.empty()) {
      const ssize_t read = retryInterrupted(
          [&] { return ::getdents64(folder_.get(), buffer_.data(), buffer_.size()); });
      if (read < 0) return cutShort(result);
      if (read == 0) {
        if (!climb()) return cutShort(result);
        continue;
      }
      const Step step = visitListed(static_cast<std::size_t>(read));
      if (step == Step::Stop) return result;
      if (step == Step::CutShort) return cutShort(result);
    }
    return result;
  }

 private:
  enum class Step { Listed, Descended, Stop, CutShort };

  // Visits the entries of one listing read, until one is a folder the walk
  // goes into.
  Step visitListed(std::size_t bytes) {
    std::size_t at = 0;
    while (at < bytes) {
      // The record's fixed fields are copied out: the listing is a byte
      // buffer, and its records are only as aligned as the kernel made them.
      dirent64 record;
      std::memcpy(&record, buffer_.data() + at, offsetof(dirent64, d_name));
      const char* name = reinterpret_cast<const char*>(buffer_.data() + at + offsetof(dirent64, d_name));
      at += record.d_reclen;
      // Dot names are the folder itself, its parent, and hidden entries.
      if (name[0] == '.') continue;
      const WalkEntryType type = entryType(folder_.get(), record.d_type, name);
      const std::size_t folderLength = path_.size();
      if (path_.back() != '/') path_ += '/';
      const std::size_t nameStart = path_.size();
      path_ += name;
      if (!visit_(WalkEntry{path_, std::string_view(path_).substr(nameStart), type, folder_.get()})) return Step::Stop;
      if (type == WalkEntryType::Directory) {
        levels_.back().resume = record.d_off;
        return descend(name) ? Step::Descended : Step::CutShort;
      }
      path_.resize(folderLength);
    }
    return Step::Listed;
  }

  // Goes into the folder `name` of the current one; path_ already names it.
  bool descend(const char* name) {
    UniqueFd child(::openat(folder_.get(), name, kFolderFlags | O_NOFOLLOW));
    Level level;
    level.pathLength = path_.size();
    if (!child.valid() || !identify(child.get(), level)) return false;
    folder_ = std::move(child);
    levels_.push_back(level);
    return true;
  }

  // Leaves the finished folder for its parent, which must be the folder the
  // walk came down from, and puts the parent's listing where it stood.
  bool climb() {
    levels_.pop_back();
    if (levels_.empty()) return true;
    const Level& parent = levels_.back();
    path_.resize(parent.pathLength);
    UniqueFd up(::openat(folder_.get(), "..", kFolderFlags));
    Level found;
    if (!up.valid() || !identify(up.get(), found) || found.device != parent.device || found.inode != parent.inode ||
        ::lseek(up.get(), parent.resume, SEEK_SET) < 0) {
      return false;
    }
    folder_ = std::move(up);
    return true;
  }

  WalkResult cutShort(WalkResult result) const {
    std::string_view below = std::string_view(path_).substr(std::min(rootLength_, path_.size()));
    if (below.starts_with('/')) below.remove_prefix(1);
    result.cutShortAt.emplace(below.empty() ? std::string_view(".") : below);
    return result;
  }

  std::string path_;
  std::size_t rootLength_ = 0;
  const std::function<bool(const WalkEntry&)>& visit_;
  UniqueFd folder_;
  std::vector<Level> levels_;
  alignas(dirent64) std::array<unsigned char, kListingBufferBytes> buffer_{};
};

}  // namespace

WalkResult walkDirectory(const std::filesystem::path& directory, const std::function<bool(const WalkEntry&)>& visit) {
  return Walk(directory, visit).run();
}

}  // namespace orvex::progress
