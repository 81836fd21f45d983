/*
 * Locates and prepares the per-user session directory and derives the per-session socket, metadata
 * and lock paths inside it. resolveSessionDir picks the path from the environment, and
 * prepareSessionDir creates and checks it. ensureSessionDir runs both once under a mutex and
 * caches the result, which sessionPath and metaPath build on after validating the id. The lock and
 * liveness helpers take a socket path and touch no shared state.
 */
#include "zuza/core/session_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/posix/retrying_calls.h"

namespace orvex::zuza {
namespace {

// Guards gSessionDirCache, which is set only after a directory was both resolved and prepared
// successfully.
std::mutex gSessionDirMutex;
std::optional<std::string> gSessionDirCache;

Result<std::string> sessionFilePath(std::string_view id, std::string_view suffix) {
  // The id is checked before the directory is resolved, so a bad id never creates the directory.
  if (!isValidSessionId(id)) return fail(Error::InvalidSessionId);
  auto dir = ensureSessionDir();
  if (!dir) return fail(dir.error());
  std::string name(id);
  name += suffix;
  return joinPath(*dir, name);
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::string> resolveSessionDir(const EnvLookup& env, uid_t uid) {
  // The value is returned exactly as typed, so even a relative path such as "rel/dir" is accepted.
  if (auto dir = env("ORVEX_ZUZA_DIR")) {
    if (dir->empty()) return fail(Error::InvalidBaseDirectory);
    return *dir;
  }
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    if (runtime->empty()) return fail(Error::InvalidBaseDirectory);
    std::string path = *runtime;
    // The slash check avoids a doubled slash: "/run/user/1000/" and "/run/user/1000" both give
    // "/run/user/1000/orvex-zuza".
    if (path.back() != '/') path += '/';
    return path + "orvex-zuza";
  }
  std::string base = "/tmp";
  if (auto tmp = env("TMPDIR")) {
    if (tmp->empty()) return fail(Error::InvalidBaseDirectory);
    base = *tmp;
  }
  // With uid 1000 and TMPDIR unset, this gives "/tmp/orvex-zuza-1000".
  return joinPath(base, "orvex-zuza-" + std::to_string(uid));
}

Result<std::string> resolveSessionDir() { return resolveSessionDir(processEnvironment(), ::getuid()); }

Result<void> prepareSessionDir(const std::string& path) {
  if (path.size() > kPathBufferSize) return fail(Error::PathTooLong);
  // Exactly 4096 bytes leaves no room for the terminating zero, so that length gets NameTooLong;
  // 4097 or more bytes gets PathTooLong from the check above.
  if (path.size() >= kPathBufferSize) return fail(Error::NameTooLong);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errorFromErrno(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) return fail(errorFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::AccessDenied);
  if (st.st_uid != ::geteuid()) return fail(Error::PermissionDenied);
  // The mode given to mkdir is reduced by the umask, and an existing directory may be wider, so
  // the mode is set to 0700 explicitly.
  if (::chmod(path.c_str(), 0700) != 0) return fail(errorFromErrno(errno));
  return {};
}

Result<std::string> ensureSessionDir() {
  std::lock_guard lock(gSessionDirMutex);
  // After a failure nothing is cached, so the next call resolves again. After a success, later
  // changes to the environment are not seen.
  if (gSessionDirCache) return *gSessionDirCache;
  auto path = resolveSessionDir();
  if (!path) return fail(path.error());
  if (auto ok = prepareSessionDir(*path); !ok) return fail(ok.error());
  gSessionDirCache = *path;
  return *gSessionDirCache;
}

bool isValidSessionId(std::string_view id) {
  if (id.size() != kSessionIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  bool dirSlash = out.back() == '/';
  bool nameSlash = !name.empty() && name.front() == '/';
  if (dirSlash && nameSlash) {
    name.remove_prefix(1);
  } else if (!dirSlash && !nameSlash) {
    out += '/';
  }
  out += name;
  return out;
}

Result<std::string> sessionPath(std::string_view id) { return sessionFilePath(id, ".sock"); }
Result<std::string> metaPath(std::string_view id) { return sessionFilePath(id, ".meta"); }

Result<UniqueFd> acquireSessionLock(std::string_view socketPath) {
  std::string lockPath(socketPath);
  lockPath += ".lock";
  if (lockPath.size() >= kPathBufferSize) return fail(Error::NameTooLong);
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errorFromErrno(errno));
  // A flock lock belongs to the open file, so a second acquire fails with WouldBlock until the
  // first descriptor is closed, even within the same process.
  if (retryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) return fd;
  switch (errno) {
    case EWOULDBLOCK: return fail(Error::WouldBlock);
    case ENOLCK: return fail(Error::SystemResources);
    case EOPNOTSUPP: return fail(Error::FileLocksNotSupported);
    default: return fail(Error::Unexpected);
  }
}

bool isSocketLive(std::string_view path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (path.size() >= kSocketPathLimit) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The zeroed address leaves sun_path terminated after the copy. connect succeeds only while
  // something listens, so a socket file that is bound but idle, or stale, reads as not live.
  return connectRetry(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool isSessionSocketLive(std::string_view id) {
  auto path = sessionPath(id);
  return path && isSocketLive(*path);
}

}  // namespace orvex::zuza
