// Feeds arbitrary bytes through the reading of git's worktree listing, as
// a misbehaving git (or a stand-in on PATH) could write it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/progress/git_worktrees.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::progress;
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const auto& path : worktreePathsOfListing(listing)) {
    if (!path.is_absolute() || path.string().size() > kWorktreePathByteLimit) __builtin_trap();
  }
  return 0;
}
