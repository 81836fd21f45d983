// The git side of the history store: at a session's first prompt a baseline
// (the working tree's content as a git tree object, taken through a
// throw-away index so the user's index and files are never touched), and at
// each stop the diff from that baseline to the working tree as it is now,
// or, where git gives none, the diff rebuilt from the transcript.
//
// Every git command runs through runGitToFile with a time limit; git writes
// into a file in the run's private scratch folder, so it never blocks on
// unread output, and only the first limit + 1 bytes are loaded.
// Single-threaded use; concurrent hooks of one session each use their own
// index and replace the same files atomically (the last one wins).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-hook/store_files.h"

namespace orvex::hook {

// Long enough for a cold snapshot of a large repository, short enough that
// a hung git cannot hold the agent's turn for long.
inline constexpr std::int64_t kGitTimeLimitMs = 60'000;

struct GitContext {
  const ScratchFolder* scratch = nullptr;
  std::int64_t timeLimitMs = kGitTimeLimitMs;
};

struct GitOutput {
  int status = -1;  // the exit status; -1 when git could not be run or read
  std::string output;
};

GitOutput runGitToFile(const std::vector<std::string>& args, const std::string& workingDirectory,
                       const std::vector<std::pair<std::string, std::string>>& addedEnvironment,
                       std::size_t limit, const GitContext& git);

// The id of a tree object holding the working tree's content now (every
// file that is not ignored), or nothing.
std::optional<std::string> snapshotWorkingTree(const std::string& repositoryRoot, const GitContext& git);

struct Baseline {
  std::string repositoryRoot;
  std::string tree;
};
std::string encodeBaseline(const Baseline& baseline);
std::optional<Baseline> decodeBaseline(std::string_view bytes);

// Records the session's baseline unless it has one. Fails only with the
// errno of creating the folder or writing the file.
std::expected<void, int> captureBaseline(const std::string& agentId, const std::string& sessionId,
                                         const std::string& workingDirectory, const std::string& store,
                                         const GitContext& git);

// Writes the session's diff file and returns its path, or nothing when there
// is nothing to write. Fails only with the errno of writing the file.
std::expected<std::optional<std::string>, int> captureSessionDiff(const std::string& agentId,
                                                                  const std::string& sessionId,
                                                                  const std::optional<std::string>& transcriptPath,
                                                                  const std::string& store, const GitContext& git);

}  // namespace orvex::hook
