// Reads a directory's entries in the order the file system returns them, in
// small fixed batches, with each entry's kind; an entry whose kind the file
// system does not report is looked up without following links.
//
// Thread-safety: one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zuza/core/fd.h"

namespace orvex::zuza::browser {

enum class EntryKind { Directory, Symlink, Regular, Other };

struct DirectoryEntry {
  std::string_view name;  // valid until the next call of next()
  EntryKind kind = EntryKind::Other;
};

class DirectoryReader {
 public:
  // Entries are read in batches of this many bytes.
  static constexpr std::size_t kBatchBytes = 2048;

  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Reads the directory `directory` (opened O_RDONLY | O_DIRECTORY); false
  // when it is not valid.
  bool open(UniqueFd directory);
  // The next entry other than "." and ".."; false at the end or on a read
  // error (both end the listing).
  bool next(DirectoryEntry& entry);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  alignas(8) char batch_[kBatchBytes];
};

}  // namespace orvex::zuza::browser
