/*
 * Lists a repository's git worktrees. runGit runs git within the tool bounds,
 * worktreePathsOfListing picks the absolute UTF-8 paths out of the NUL-separated porcelain
 * records, and gitWorktreeDirectories keeps those that are real directories. Failing to find or
 * run git, or a nonzero exit, yields an empty list.
 */
#include "plugins/progress/git_worktrees.h"

#include "common/utf8.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kWorktreeRecord = "worktree ";
}  // namespace

std::expected<GitOutput, StatusRunFailure> runGit(const fs::path& git, const std::vector<std::string>& arguments,
                                                  const fs::path& workingDirectory, const ToolBounds& bounds) {
  std::vector<std::string> argv = {git.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = runBoundedTool(std::move(argv), workingDirectory, bounds);
  if (!result) return std::unexpected(result.error());
  // A process ended by a signal reports exit status -1, so a check for zero rejects it.
  return GitOutput{result->output, result->termSignal == 0 ? result->exitStatus : -1};
}

std::vector<fs::path> worktreePathsOfListing(std::string_view listing) {
  std::vector<fs::path> paths;
  std::size_t start = 0;
  while (start < listing.size()) {
    // find gives npos for a last record without a trailing NUL; the min turns that into the end of
    // the text.
    const std::size_t end = std::min(listing.find('\0', start), listing.size());
    const std::string_view record = listing.substr(start, end - start);
    start = end + 1;
    // Records end at NUL only, so a path may hold a line feed.
    if (!record.starts_with(kWorktreeRecord) || !isValidUtf8(record)) continue;
    const std::string_view path = record.substr(kWorktreeRecord.size());
    if (!path.starts_with('/') || path.size() > kWorktreePathByteLimit) continue;
    fs::path normal = fs::path(path).lexically_normal();
    // lexically_normal keeps a trailing slash as an empty file name, so "/a/b/" becomes "/a/b",
    // while the root "/" is left as it is.
    if (normal.has_filename() == false && normal != normal.root_path()) normal = normal.parent_path();
    paths.push_back(std::move(normal));
  }
  return paths;
}

std::vector<fs::path> gitWorktreeDirectories(const fs::path& directory, const Environment& environment,
                                             const ToolBounds& bounds) {
  // git is looked up through the environment with two fixed fallbacks; without it there are no
  // worktrees.
  const std::optional<fs::path> git = findExecutable(environment, {"git"}, {"/usr/bin/git", "/opt/homebrew/bin/git"});
  if (!git) return {};
  const auto listed =
      runGit(*git, {"-C", directory.string(), "worktree", "list", "--porcelain", "-z"}, directory, bounds);
  if (!listed || listed->exitStatus != 0) return {};
  std::vector<fs::path> kept;
  for (fs::path& path : worktreePathsOfListing(listed->data)) {
    // A prunable worktree's folder is gone; a linked one is not followed.
    if (isRealResource(path, ResourceKind::Directory)) kept.push_back(std::move(path));
  }
  return kept;
}

}  // namespace orvex::progress
