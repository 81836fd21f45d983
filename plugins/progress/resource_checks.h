// The checks every reader of pipeline files makes before it trusts a path,
// and the two small reads they share. Pipeline files are written by agents
// and tools the plug-in does not control, so a path is read only when it
// names a real item of the expected kind, never through a symbolic link at
// its end, and a read never blocks or grows past its bound. None of these
// fails loudly: a refusal is false or nothing, and the caller decides
// whether that is worth a diagnostic. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::progress {

// The largest pipeline text file read; agents keep these small, and a
// bigger one is treated as damaged rather than read in part.
inline constexpr std::size_t kBoundedTextLimit = 524'288;
// The longest session binding, in UTF-8 bytes after trimming.
inline constexpr std::size_t kSessionBindingLimit = 4096;
inline constexpr const char* kSessionBindingFile = "session";

enum class ResourceKind { Directory, RegularFile };

// True when `location` itself (not what a final symbolic link points to)
// exists and is of `kind`.
bool isRealResource(const std::filesystem::path& location, ResourceKind kind);

// The text of a regular file (not reached through a final symbolic link) of
// at most kBoundedTextLimit bytes that is wholly valid UTF-8; nothing
// otherwise.
std::optional<std::string> readBoundedText(const std::filesystem::path& location);

// The agent session a scope is bound to: its "session" file, trimmed of
// white space and line breaks at both ends and otherwise as written; nothing
// when it is missing, not a real regular file, empty after trimming or
// longer than kSessionBindingLimit bytes.
std::optional<std::string> readSessionBinding(const std::filesystem::path& scopeDirectory);

}  // namespace orvex::progress
