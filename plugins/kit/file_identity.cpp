/*
 * Reads a file's identity with one stat of its canonical path, converts it to and from JSON, and
 * keeps a bounded least-recently-used cache of identities keyed by canonical path. The cache pairs
 * a hash map from path to entry with a list ordered by use. Each entry stores its list iterator,
 * so a use or a removal is constant time, and the map and list must always hold the same paths.
 * Public methods canonicalize and stat outside the lock, then lock only to read or change the map
 * and list through the Locked helpers.
 */
#include "plugins/kit/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "plugins/kit/evidence_json.h"

namespace orvex::plugins {

namespace {
// Scale between the nanoseconds kept in FileIdentity and the seconds used by stat and JSON.
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
}  // namespace

// Errors from absolute() are ignored, and an empty result falls back to the given path. Lexical
// normalization runs before realpath. As a result, a path through a missing directory such as
// "x/../a" still resolves, and a path that cannot be resolved keeps its normalized form as the
// cache key.
std::string canonicalFilePath(const std::filesystem::path& location) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(location, ignored);
  if (absolute.empty()) absolute = location;
  std::string normal = absolute.lexically_normal().string();
  // Drops a trailing slash so "/tmp/a/" and "/tmp/a" share a key; the root "/" is left alone.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(normal.c_str(), resolved) != nullptr) return resolved;
  return normal;
}

std::expected<FileIdentity, FileIdentityFailure> readFileIdentity(
    const std::filesystem::path& location) {
  FileIdentity identity;
  identity.canonicalPath = canonicalFilePath(location);
  struct stat status {};
  // errno is captured straight after the failed stat, before any other call can overwrite it.
  if (::stat(identity.canonicalPath.c_str(), &status) != 0) {
    return std::unexpected(FileSystemError{errno});
  }
  // Linux always reports size, modification time, device and inode.
  identity.byteCount = static_cast<std::uint64_t>(status.st_size);
  // Whole seconds scaled to nanoseconds plus the nanosecond part.
  identity.modifiedAtNs =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * kNanosecondsPerSecond +
      status.st_mtim.tv_nsec;
  identity.deviceID = static_cast<std::uint64_t>(status.st_dev);
  identity.fileID = static_cast<std::uint64_t>(status.st_ino);
  return identity;
}

// Device and file ids are written only when present. Modification time becomes seconds since 2001
// as a double. A double of about 1.7e9 seconds keeps roughly sub-microsecond precision, so the
// last nanosecond digits do not survive a round trip.
json::Value toJson(const FileIdentity& identity) {
  json::Value o = json::Value::object();
  o.set("canonicalPath", json::Value::string(identity.canonicalPath));
  if (identity.deviceID) o.set("deviceID", json::Value::uinteger(*identity.deviceID));
  if (identity.fileID) o.set("fileID", json::Value::uinteger(*identity.fileID));
  o.set("byteCount", json::Value::uinteger(identity.byteCount));
  const double unixSeconds = static_cast<double>(identity.modifiedAtNs) / kNanosecondsPerSecond;
  o.set("modifiedAt", jsonDouble(unixSeconds - kUnixSecondsAt2001));
  return o;
}

// Returns nullopt on any shape fault: a non-object, a missing or mistyped required key, a
// non-integer or negative count, a non-finite time, or a mistyped id. Absent or null ids stay
// empty, and other keys are ignored.
std::optional<FileIdentity> fileIdentityFromJson(const json::Value& json) {
  using JsonKind = json::Value::Kind;
  if (json.kind() != JsonKind::Object) return std::nullopt;
  const auto* path = json.find("canonicalPath");
  const auto* size = json.find("byteCount");
  const auto* modified = json.find("modifiedAt");
  if (path == nullptr || path->kind() != JsonKind::String || size == nullptr ||
      size->kind() != JsonKind::Number || modified == nullptr || modified->kind() != JsonKind::Number) {
    return std::nullopt;
  }
  // Parses the number's original text in base 10. It rejects empty text and a leading minus, which
  // strtoull would otherwise wrap to a huge value. It also rejects out-of-range values (errno) and
  // any leftover text: "3" gives 3, but "3.0" is refused.
  const auto unsignedOf = [](const json::Value& v) -> std::optional<std::uint64_t> {
    const std::string& t = v.numberText();
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(t.c_str(), &end, 10);
    if (t.empty() || t[0] == '-' || errno != 0 || *end != '\0') return std::nullopt;
    return static_cast<std::uint64_t>(n);
  };
  FileIdentity identity;
  identity.canonicalPath = path->asString();
  auto bytes = unsignedOf(*size);
  if (!bytes) return std::nullopt;
  identity.byteCount = *bytes;
  // Shifts the 2001-based seconds back to the Unix epoch; llround then takes the nearest
  // nanosecond.
  const double seconds = std::strtod(modified->numberText().c_str(), nullptr) + kUnixSecondsAt2001;
  if (!std::isfinite(seconds)) return std::nullopt;
  identity.modifiedAtNs = std::llround(seconds * kNanosecondsPerSecond);
  // Pairs each optional id's key with the field's address, so both ids share one check.
  for (const auto& [key, field] :
       {std::pair{"deviceID", &identity.deviceID}, std::pair{"fileID", &identity.fileID}}) {
    const auto* member = json.find(key);
    if (member == nullptr || member->isNull()) continue;
    if (member->kind() != JsonKind::Number) return std::nullopt;
    auto n = unsignedOf(*member);
    if (!n) return std::nullopt;
    *field = *n;
  }
  return identity;
}

// The constructor is private, so every cache passes this capacity check; the tests show the bounds
// as 1 to 4096.
std::expected<std::unique_ptr<FileIdentityCache>, OrvexEvidenceError> FileIdentityCache::create(
    std::int64_t capacity) {
  if (capacity < EvidenceLimits::minimumFileIdentityCacheCapacity ||
      capacity > EvidenceLimits::maximumFileIdentityCacheCapacity) {
    return std::unexpected(OrvexEvidenceError::invalidCapacity(
        "FileIdentityCache.capacity", capacity, EvidenceLimits::minimumFileIdentityCacheCapacity,
        EvidenceLimits::maximumFileIdentityCacheCapacity));
  }
  return std::unique_ptr<FileIdentityCache>(new FileIdentityCache(capacity));
}

std::int64_t FileIdentityCache::count() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(entries_.size());
}

bool FileIdentityCache::contains(const std::filesystem::path& location) const {
  const std::string path = canonicalFilePath(location);
  std::lock_guard guard(lock_);
  return entries_.contains(path);
}

// splice moves the entry's node to the back without invalidating the iterator stored in the entry.
// The path must be present, because at() throws otherwise.
void FileIdentityCache::markUsedLocked(const std::string& path) {
  auto& entry = entries_.at(path);
  leastRecentlyUsed_.splice(leastRecentlyUsed_.end(), leastRecentlyUsed_, entry.recency);
}

// An existing path is overwritten and marked most recent. A new path is appended and its node
// iterator stored. Only the front is evicted, and the just-stored path sits at the back. Storing c
// into a full cache of capacity 2 holding a then b therefore evicts a.
void FileIdentityCache::storeLocked(const std::string& path, FileIdentity identity) {
  if (auto it = entries_.find(path); it != entries_.end()) {
    it->second.identity = std::move(identity);
    markUsedLocked(path);
  } else {
    leastRecentlyUsed_.push_back(path);
    entries_.emplace(path, Entry{std::move(identity), std::prev(leastRecentlyUsed_.end())});
  }
  while (static_cast<std::int64_t>(entries_.size()) > capacity_ && !leastRecentlyUsed_.empty()) {
    // The map entry is erased first, while front() still names a live node.
    entries_.erase(leastRecentlyUsed_.front());
    leastRecentlyUsed_.pop_front();
  }
}

// A hit returns a copy and refreshes recency without any stat. A miss releases the lock before
// falling through to refreshIdentity, so the file system call runs unlocked.
std::expected<FileIdentity, FileIdentityFailure> FileIdentityCache::identity(
    const std::filesystem::path& location) {
  const std::string path = canonicalFilePath(location);
  {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      markUsedLocked(path);
      return it->second.identity;
    }
  }
  return refreshIdentity(location);
}

// A failed stat leaves the cache untouched. Storing under the path that the read returned uses the
// same canonical key a lookup computes.
std::expected<FileIdentity, FileIdentityFailure> FileIdentityCache::refreshIdentity(
    const std::filesystem::path& location) {
  auto read = readFileIdentity(location);
  if (!read) return read;
  std::lock_guard guard(lock_);
  storeLocked(read->canonicalPath, *read);
  return read;
}

// Always stats. The change reports the cached identity, if any, as previous, then stores the
// current one, so an immediate second call reports no change.
std::expected<FileIdentityChange, FileIdentityFailure> FileIdentityCache::changeSinceCached(
    const std::filesystem::path& location) {
  auto read = readFileIdentity(location);
  if (!read) return std::unexpected(read.error());
  FileIdentityChange change;
  change.current = *read;
  std::lock_guard guard(lock_);
  if (auto it = entries_.find(read->canonicalPath); it != entries_.end()) {
    change.previous = it->second.identity;
  }
  // The path is copied first because storeLocked takes it by reference while its identity argument
  // is moved out of *read, which would empty read->canonicalPath.
  const std::string path = read->canonicalPath;
  storeLocked(path, std::move(*read));
  return change;
}

// Removes the list node through the stored iterator, then the map entry; an uncached path is a
// no-op.
void FileIdentityCache::invalidate(const std::filesystem::path& location) {
  const std::string path = canonicalFilePath(location);
  std::lock_guard guard(lock_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    leastRecentlyUsed_.erase(it->second.recency);
    entries_.erase(it);
  }
}

// Clears the map and list together, so they stay in step.
void FileIdentityCache::removeAll() {
  std::lock_guard guard(lock_);
  entries_.clear();
  leastRecentlyUsed_.clear();
}

}  // namespace orvex::plugins
