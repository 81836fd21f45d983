// The recursive walk the ledger readers make of a scope folder: every entry
// below it in the order the file system lists each folder, a folder's
// contents right after the folder itself, hidden names (a leading dot)
// neither visited nor entered, symbolic links never followed.
//
// Only one folder is open at a time, and the walk keeps one path and a few
// numbers per level, so a chain of thousands of nested folders costs memory
// in proportion to its depth and a single descriptor. Going back up opens
// ".." of the folder just finished, checks that it is the folder the walk
// came down from, and goes on with its listing where it stood.
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::progress {

enum class WalkEntryType { Directory, RegularFile, Other, Unknown };

// One entry as the walk visits it; the views and the descriptor are valid
// during the visit only.
struct WalkEntry {
  std::string_view path;  // the walked folder's path, "/", the entry's relative path
  std::string_view name;
  WalkEntryType type;     // of the entry itself: a link is Other
  int folder;             // the open folder the entry is in
};

struct WalkResult {
  bool opened = false;  // the walked folder itself could be listed
  // The folder (relative to the walked one, "." for itself) whose listing
  // failed or that could not be entered: the walk ended there, and what
  // came after it was neither visited nor counted.
  std::optional<std::string> cutShortAt;
};

// Calls `visit` for each entry until it answers false.
WalkResult walkDirectory(const std::filesystem::path& directory,
                         const std::function<bool(const WalkEntry&)>& visit);

}  // namespace orvex::progress
