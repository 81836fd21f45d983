/*
 * Opens a served path so that it resolves only where its real path was checked to lie. With
 * openat2, a path within the root is resolved beneath the root descriptor; a real path outside the
 * root is resolved beneath the external mount directory that covers it. Every step refuses
 * symlinks. On the first ENOSYS the whole process switches to a plain open of the real path with
 * O_NOFOLLOW, and logs one warning.
 */
#include "zuza/browser/served_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/posix/retrying_calls.h"
#include "zuza/browser/request_path.h"
#include "zuza/core/log.h"

namespace orvex::zuza::browser {
namespace {

// Nothing above the base descriptor, and no link of any kind on the way.
constexpr std::uint64_t kBeneathWithoutLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// A canonical absolute path has no link in it; one found there was swapped in.
constexpr std::uint64_t kWithoutLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Becomes true on the first ENOSYS and is never cleared; from then on openServed skips openat2.
std::atomic<bool> openat2Missing{false};

int callOpenat2(int dirFd, const std::string& path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // A failure yields -1 with errno set; callers test UniqueFd::valid and then read errno.
  const long fd = retryInterrupted([&] { return ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how); });
  return static_cast<int>(fd);
}

// The part of `path` below `base`, "." for `base` itself; `path` lies within `base`.
std::string below(std::string_view path, std::string_view base) {
  // Example: base "/srv/t" and path "/srv/t/docs/a.txt" give "docs/a.txt"; with base "/" the
  // leading slash is simply stripped.
  std::string_view rest = base == "/" ? path : path.substr(base.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() ? std::string(".") : std::string(rest);
}

UniqueFd openBeneath(const ServeContext& context, std::string_view relative, std::string_view real, int flags) {
  if (isWithinRoot(real, context.root)) {
    return UniqueFd(callOpenat2(context.rootFd.get(), below(real, context.root), flags, kBeneathWithoutLinks));
  }
  // A real path outside the root is accepted only under the mount directory that `relative` leads
  // through; anything else fails with EACCES without opening.
  auto mount = externalMountDirectory(context.root, relative);
  if (!mount || !isWithinRoot(real, *mount)) {
    errno = EACCES;
    return UniqueFd();
  }
  // The mount directory is opened by its absolute path, and a link found anywhere on that path
  // makes the open fail.
  UniqueFd mountFd(callOpenat2(AT_FDCWD, *mount, O_PATH | O_DIRECTORY, kWithoutLinks));
  if (!mountFd.valid()) return mountFd;
  return UniqueFd(callOpenat2(mountFd.get(), below(real, *mount), flags, kBeneathWithoutLinks));
}

void noteOpenat2Missing() {
  // exchange lets exactly one thread log, even when several hit ENOSYS at once.
  if (openat2Missing.exchange(true, std::memory_order_acq_rel)) return;
  logLine(LogLevel::Warning, LogScope::ZuzaServe,
          "openat2 is not available (ENOSYS); served paths are checked by their real paths only");
}

}  // namespace

UniqueFd openServed(const ServeContext& context, std::string_view relative, std::string_view real, int flags) {
  if (!openat2Missing.load(std::memory_order_acquire)) {
    UniqueFd opened = openBeneath(context, relative, real, flags);
    // Any error other than ENOSYS, such as ELOOP from a link on the way, is returned as is with
    // errno intact.
    if (opened.valid() || errno != ENOSYS) return opened;
    noteOpenat2Missing();
  }
  // Fallback: only the last component is kept from being a link.
  return UniqueFd(::open(std::string(real).c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
}

UniqueFd openServedRoot(const std::string& root) {
  return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace orvex::zuza::browser
