/*
 * scanSessionsIn reads the directory in getdents64 batches. It keeps names of the form <id>.sock
 * that have a valid id and are sockets or regular files. Those whose socket answers are listed
 * with their metadata bytes; the rest go to removeIfStale. scanSessions only resolves the
 * directory first, and sessionInfoFor turns one listed entry into a SessionInfo.
 */
#include "zuza/client/session_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "common/posix/retrying_calls.h"
#include "zuza/core/fd.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";

// Kernel directory record as getdents64 returns it: inode (8 bytes),
// offset (8), record length (2), type (1), then the zero-terminated name.
constexpr std::size_t kDirentReclenOffset = 16;
constexpr std::size_t kDirentTypeOffset = 18;
constexpr std::size_t kDirentNameOffset = 19;

// The entry's type; an unknown type (file systems that do not fill it in)
// is looked up, without following a symbolic link.
unsigned char entryType(int dirFd, const char* name, unsigned char reported) {
  if (reported != DT_UNKNOWN) return reported;
  struct stat st{};
  // A failed lookup, a directory or a symbolic link all yield DT_UNKNOWN, which the scan skips.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

std::string readMeta(int dirFd, std::string_view id) {
  const std::string name = metaFileName(id);
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing or unopenable metadata file reads as empty, and so does a read error below.
  if (!fd.valid()) return {};
  // At most kMaxMetaFileSize bytes are read; the rest of a longer file is ignored.
  std::string meta(kMaxMetaFileSize, '\0');
  std::size_t got = 0;
  while (got < meta.size()) {
    const ssize_t n = readRetry(fd.get(), meta.data() + got, meta.size() - got);
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  meta.resize(got);
  return meta;
}

// A socket that does not answer: removed when its lock is free and it still
// does not answer once the lock is held.
void removeIfStale(const std::string& dir, const std::string& socketPath, std::string_view id) {
  auto lock = acquireSessionLock(socketPath);
  // If the lock cannot be taken, for example because a keeper holds it, every file stays in place.
  if (!lock) return;
  if (isSocketLive(socketPath)) return;
  // ENOENT (the socket is already gone) still goes on to remove the metadata; any other failure
  // keeps it.
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) return;
  // The lock is released before the metadata is removed; the lock file itself stays.
  lock->reset();
  ::unlink(joinPath(dir, metaFileName(id)).c_str());
}

}  // namespace

Result<std::vector<SessionScanEntry>> scanSessionsIn(const std::string& dir) {
  std::vector<SessionScanEntry> entries;
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) {
    if (errno == ENOENT) return entries;
    return fail(errorFromErrno(errno));
  }
  alignas(8) char batch[kScanBatchBytes];
  try {
    for (;;) {
      const long n = retryInterrupted([&] { return ::syscall(SYS_getdents64, dirFd.get(), batch, sizeof batch); });
      if (n < 0) return fail(errorFromErrno(errno));
      if (n == 0) break;
      for (long offset = 0; offset < n;) {
        const char* record = batch + offset;
        unsigned short reclen = 0;
        // memcpy is used because a record inside the batch need not be aligned for a two-byte
        // read.
        std::memcpy(&reclen, record + kDirentReclenOffset, sizeof reclen);
        const auto reportedType = static_cast<unsigned char>(record[kDirentTypeOffset]);
        const char* rawName = record + kDirentNameOffset;
        // The offset is advanced before any skip below, so every record moves the walk forward.
        offset += reclen;
        const std::string_view name(rawName);
        if (name.size() < kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) continue;
        const std::string_view id = name.substr(0, name.size() - kSocketSuffix.size());
        // Names such as uppercase or 33-character ids, as in the tests, stop here.
        if (!isValidSessionId(id)) continue;
        const unsigned char type = entryType(dirFd.get(), rawName, reportedType);
        // A regular file named like a socket still counts, so it is removed when nothing answers
        // on it.
        if (type != DT_SOCK && type != DT_REG) continue;
        const std::string socketPath = joinPath(dir, name);
        if (isSocketLive(socketPath)) {
          entries.push_back({std::string(id), readMeta(dirFd.get(), id)});
        } else {
          removeIfStale(dir, socketPath, id);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  entries.shrink_to_fit();
  return entries;
}

Result<std::vector<SessionScanEntry>> scanSessions() {
  auto dir = resolveSessionDir();
  if (!dir) return fail(dir.error());
  return scanSessionsIn(*dir);
}

SessionInfo sessionInfoFor(const SessionScanEntry& entry) {
  SessionInfo info = parseSessionMeta(entry.meta, entry.id);
  fillCwdFromProc(info);
  return info;
}

}  // namespace orvex::zuza
