// The git worktrees of a workspace directory: each can hold pipeline scopes
// of its own. git is asked for a read-only listing, under a hard time
// limit and output bound, and only listed paths that are real directories
// are kept. Any failure just means fewer worktrees. Blocking; callable from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/executable_search.h"
#include "plugins/progress/strict_status.h"

namespace orvex::progress {

// git's bounds: it has this long to list, then the grace after SIGTERM;
// both output streams together are cut, and git killed, past the limit.
inline constexpr ToolBounds kGitBounds{1'000, 250, 262'144};
inline constexpr std::size_t kWorktreePathByteLimit = 4096;

struct GitOutput {
  std::string data;  // standard output and standard error as written
  int exitStatus = -1;  // -1 when git was ended by a signal
};

// One bounded run of git; the time and output bounds give CheckerTimedOut
// and CheckerOutputTooLarge.
std::expected<GitOutput, StatusRunFailure> runGit(const std::filesystem::path& git,
                                                  const std::vector<std::string>& arguments,
                                                  const std::filesystem::path& workingDirectory,
                                                  const ToolBounds& bounds = kGitBounds);

// The absolute worktree paths of a "worktree list --porcelain -z" listing,
// in its order, lexically normalised; other records are passed over.
std::vector<std::filesystem::path> worktreePathsOfListing(std::string_view listing);

// The worktree directories of `directory` (the main one included), in
// git's order; empty when git is missing or fails. Only tests that must not
// depend on how fast git runs on a loaded machine change the bounds.
std::vector<std::filesystem::path> gitWorktreeDirectories(const std::filesystem::path& directory,
                                                          const Environment& environment,
                                                          const ToolBounds& bounds = kGitBounds);

}  // namespace orvex::progress
