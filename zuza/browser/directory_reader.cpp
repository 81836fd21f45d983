/*
 * Lists a directory by filling batch_ with getdents64 records and walking them one at a time.
 * next() refills the buffer only once offset_ has passed used_, then reads each record's length,
 * type and name at their dirent64 offsets and skips "." and "..". open() must come first, since it
 * hands over the descriptor and resets the cursor.
 */
#include "zuza/browser/directory_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/posix/retrying_calls.h"

namespace orvex::zuza::browser {
namespace {

EntryKind kindFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISREG(mode)) return EntryKind::Regular;
  return EntryKind::Other;
}

}  // namespace

// Resetting used_ and offset_ makes the first next() read a fresh batch instead of leftover
// records from an earlier directory.
bool DirectoryReader::open(UniqueFd directory) {
  fd_ = std::move(directory);
  used_ = 0;
  offset_ = 0;
  return fd_.valid();
}

bool DirectoryReader::next(DirectoryEntry& entry) {
  while (true) {
    if (offset_ >= used_) {
      const ssize_t n = retryInterrupted([&] { return ::getdents64(fd_.get(), batch_, sizeof batch_); });
      // Zero means the end and a negative value means an error; both end the listing.
      if (n <= 0) return false;
      used_ = static_cast<std::size_t>(n);
      offset_ = 0;
    }
    const char* record = batch_ + offset_;
    std::uint16_t length = 0;
    unsigned char type = 0;
    // memcpy reads the fields without depending on the record's alignment inside the buffer.
    std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
    std::memcpy(&type, record + offsetof(struct dirent64, d_type), sizeof type);
    // A zero length would never advance offset_, so it ends the listing instead of looping
    // forever.
    if (length == 0) return false;
    offset_ += length;
    const char* name = record + offsetof(struct dirent64, d_name);
    // strnlen is bounded by the record length minus the name offset, so the name can never run
    // into the next record.
    std::string_view view(name, ::strnlen(name, length - offsetof(struct dirent64, d_name)));
    if (view == "." || view == "..") continue;
    entry.name = view;
    switch (type) {
      case DT_DIR: entry.kind = EntryKind::Directory; break;
      case DT_LNK: entry.kind = EntryKind::Symlink; break;
      case DT_REG: entry.kind = EntryKind::Regular; break;
      case DT_UNKNOWN: {
        struct stat st {};
        // The copy gives fstatat a NUL-terminated name, which a string_view does not promise. If
        // the lookup fails, the entry becomes Other.
        std::string nameCopy(view);
        entry.kind = ::fstatat(fd_.get(), nameCopy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? kindFromMode(st.st_mode)
                         : EntryKind::Other;
        break;
      }
      default: entry.kind = EntryKind::Other; break;
    }
    return true;
  }
}

}  // namespace orvex::zuza::browser
