// What identifies a local file at one moment (canonical path, device and
// inode numbers, size, modification time), and a bounded cache of the last
// identity seen per path that tells whether a file changed since. Only
// metadata is read, never contents. The cache may be used from any thread:
// one lock guards it, and it is never held during a file system call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/json/value.h"
#include "plugins/kit/evidence.h"

namespace orvex::plugins {

struct FileIdentity {
  std::string canonicalPath;
  std::optional<std::uint64_t> deviceID;
  std::optional<std::uint64_t> fileID;
  std::uint64_t byteCount = 0;
  std::int64_t modifiedAtNs = 0;  // nanoseconds since the Unix epoch, as the file system keeps it
  bool operator==(const FileIdentity&) const = default;
};

// The names of the two attributes a file system could fail to report.
inline constexpr const char* kFileSizeAttribute = "NSFileSize";
inline constexpr const char* kFileModificationDateAttribute = "NSFileModificationDate";

struct FileIdentityError {
  std::string path;
  std::string attribute;
  bool operator==(const FileIdentityError&) const = default;
};
struct FileSystemError {
  int error = 0;  // errno of the status query
  bool operator==(const FileSystemError&) const = default;
};
using FileIdentityFailure = std::variant<FileIdentityError, FileSystemError>;

struct FileIdentityChange {
  std::optional<FileIdentity> previous;
  FileIdentity current;
  bool changed() const { return !previous || *previous != current; }
  bool operator==(const FileIdentityChange&) const = default;
};

// Dot segments removed, then every symbolic link resolved; a path that does
// not exist keeps its lexical form (it can only be compared, never read).
std::string canonicalFilePath(const std::filesystem::path& location);

// A status query of the item (not opened).
std::expected<FileIdentity, FileIdentityFailure> readFileIdentity(
    const std::filesystem::path& location);

json::Value toJson(const FileIdentity& identity);
std::optional<FileIdentity> fileIdentityFromJson(const json::Value& json);

class FileIdentityCache {
 public:
  static std::expected<std::unique_ptr<FileIdentityCache>, OrvexEvidenceError> create(
      std::int64_t capacity);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t count() const;
  bool contains(const std::filesystem::path& location) const;  // recency unchanged
  std::expected<FileIdentity, FileIdentityFailure> identity(const std::filesystem::path& location);
  std::expected<FileIdentity, FileIdentityFailure> refreshIdentity(
      const std::filesystem::path& location);
  std::expected<FileIdentityChange, FileIdentityFailure> changeSinceCached(
      const std::filesystem::path& location);
  void invalidate(const std::filesystem::path& location);
  void removeAll();

 private:
  explicit FileIdentityCache(std::int64_t capacity) : capacity_(capacity) {}
  // Both under lock_.
  void storeLocked(const std::string& path, FileIdentity identity);
  void markUsedLocked(const std::string& path);

  const std::int64_t capacity_;
  mutable std::mutex lock_;
  struct Entry {
    FileIdentity identity;
    std::list<std::string>::iterator recency;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> leastRecentlyUsed_;  // front: least recently used
};

}  // namespace orvex::plugins
