/*
 * Turns an encoded request path into a checked file-system target. normaliseRequestPath decodes
 * and cleans the path into a relative form. resolveRequestPath joins that onto the root,
 * canonicalises it with realpath and accepts it only if it stays within the root or within the
 * external mount of its first segment, then stats it. joinPath caps every path it builds at
 * kMaxPathBytes, and externalMountDirectory reuses the same join, canonicalise and stat steps on
 * the first segment alone.
 */
#include "zuza/browser/request_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "zuza/browser/percent_decoding.h"

namespace orvex::zuza::browser {

// realpath writes into a caller buffer of PATH_MAX bytes, so the byte cap used for joined paths
// must equal it; a platform with another PATH_MAX does not build.
static_assert(PATH_MAX == kMaxPathBytes, "canonical paths are resolved into PATH_MAX buffers");

std::expected<std::string, PathError> normaliseRequestPath(std::string_view encoded) {
  std::string decoded;
  // Decoding runs once, so "%252e%252e" becomes "%2e%2e", an ordinary name and not "..".
  if (percentDecode(encoded, PlusMeans::Plus, kMaxPathBytes, decoded) != DecodeResult::Ok) {
    return std::unexpected(PathError::Forbidden);
  }
  std::string relative;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // At npos the last segment is taken and rest becomes empty, which ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    // A decoded "%00" would cut the path short once it is passed on through c_str, so NUL bytes
    // are refused.
    if (segment == ".." || segment.find('\0') != std::string_view::npos) {
      return std::unexpected(PathError::Forbidden);
    }
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
    if (relative.size() > kMaxPathBytes) return std::unexpected(PathError::Forbidden);
  }
  return relative;
}

bool isWithinRoot(std::string_view path, std::string_view base) {
  // Every absolute path lies below "/", and the general test would wrongly require path[1] == '/'.
  if (base == "/") return path.starts_with('/');
  if (!path.starts_with(base)) return false;
  // The byte after the prefix must be '/', so "/srv/rx" is not inside "/srv/r".
  return path.size() == base.size() || path[base.size()] == '/';
}

std::optional<std::string> joinPath(std::string_view a, std::string_view b) {
  // Example: "/srv" + "a" needs a separator, giving the 6 bytes "/srv/a"; "/" + "a" needs none and
  // gives "/a".
  bool separator = a.empty() || a.back() != '/';
  std::size_t size = a.size() + (separator ? 1 : 0) + b.size();
  if (size > kMaxPathBytes) return std::nullopt;
  std::string joined;
  joined.reserve(size);
  joined.append(a);
  if (separator) joined.push_back('/');
  joined.append(b);
  return joined;
}

std::optional<std::string> canonicalPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::optional<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStatus status;
  if (S_ISDIR(st.st_mode)) {
    status.kind = FileKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    status.kind = FileKind::Regular;
  }
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

std::optional<std::string> externalMountDirectory(std::string_view root, std::string_view relative) {
  std::string_view first = relative.substr(0, relative.find('/'));
  if (first.empty()) return std::nullopt;
  auto joined = joinPath(root, first);
  if (!joined) return std::nullopt;
  auto target = canonicalPath(*joined);
  // A first segment that resolves inside the root is an ordinary entry, not a mount.
  if (!target || isWithinRoot(*target, root)) return std::nullopt;
  auto status = statPath(*target);
  if (!status || status->kind != FileKind::Directory) return std::nullopt;
  return target;
}

bool isExternalMountTarget(std::string_view root, std::string_view relative, std::string_view real) {
  auto mount = externalMountDirectory(root, relative);
  return mount && isWithinRoot(real, *mount);
}

std::expected<ResolvedPath, PathError> resolveRequestPath(std::string_view root,
                                                          std::string_view encoded) {
  auto relative = normaliseRequestPath(encoded);
  if (!relative) return std::unexpected(relative.error());
  ResolvedPath out;
  out.relative = std::move(*relative);

  std::string absolute;
  // An empty relative path maps to the root itself, which avoids the trailing "/" that joinPath
  // would add.
  if (out.relative.empty()) {
    absolute = std::string(root);
  } else {
    auto joined = joinPath(root, out.relative);
    // An over-long join is reported as NotFound, the same as a missing target.
    if (!joined) return std::unexpected(PathError::NotFound);
    absolute = std::move(*joined);
  }
  auto real = canonicalPath(absolute);
  if (!real) return std::unexpected(PathError::NotFound);
  out.real = std::move(*real);
  // The check runs on the canonical path, so a link pointing out of the tree is refused unless it
  // is a top-level mount. For example, "inner/deep" is Forbidden because its first segment "inner"
  // resolves inside the root.
  if (!isWithinRoot(out.real, root) && !isExternalMountTarget(root, out.relative, out.real)) {
    return std::unexpected(PathError::Forbidden);
  }
  auto status = statPath(out.real);
  if (!status) return std::unexpected(PathError::NotFound);
  out.kind = status->kind;
  out.size = status->size;
  return out;
}

}  // namespace orvex::zuza::browser
