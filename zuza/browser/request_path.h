// Mapping a request path onto the served tree: decoding, normalisation,
// containment in the root, and the external-mount rule that lets a top-level
// link of the root lead to a directory elsewhere. Paths are byte strings of
// at most kMaxPathBytes. Reads the file system; never changes it; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::zuza::browser {

// Decoded request paths, joined paths and canonical paths stay within this
// many bytes.
inline constexpr std::size_t kMaxPathBytes = 4096;

enum class PathError { Forbidden, NotFound };

enum class FileKind { Directory, Regular, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
};

struct ResolvedPath {
  std::string relative;  // "a/b", no leading or trailing "/", empty for the root
  std::string real;      // canonical absolute path of the target
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
};

// Steps shared by every request path: percent-decoding ("+" stays "+"),
// splitting at "/", dropping empty and "." segments. A bad escape, a ".."
// segment, a NUL byte or an over-long path is Forbidden; nothing is ever
// resolved upwards.
std::expected<std::string, PathError> normaliseRequestPath(std::string_view encoded);

// The whole mapping for a request path below `root` (canonical, no trailing
// "/" unless it is "/").
std::expected<ResolvedPath, PathError> resolveRequestPath(std::string_view root,
                                                          std::string_view encoded);

// True when `path` equals `base` or lies below it.
bool isWithinRoot(std::string_view path, std::string_view base);

// The canonical directory that the first segment of `relative` leads to when
// that segment is a top-level entry of the root resolving to a directory
// outside it; nullopt otherwise.
std::optional<std::string> externalMountDirectory(std::string_view root, std::string_view relative);

// True when `real` lies within the external mount of `relative`'s first segment.
bool isExternalMountTarget(std::string_view root, std::string_view relative, std::string_view real);

// `a` + "/" + `b` (no doubled "/" after a root of "/"), or nullopt when the
// result would pass kMaxPathBytes.
std::optional<std::string> joinPath(std::string_view a, std::string_view b);

// The canonical absolute path (links, "." and ".." resolved), or nullopt.
std::optional<std::string> canonicalPath(const std::string& path);

// File status following links, or nullopt.
std::optional<FileStatus> statPath(const std::string& path);

}  // namespace orvex::zuza::browser
