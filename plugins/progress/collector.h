// The entry point of the progress sources: one reading of every pipeline
// scope the panel may show. Given the host's workspace records, the
// collector keeps the usable local workspaces, bounds and orders the root
// directories (a workspace's git worktrees are roots of their own in the
// snapshot mode), inventories each root's `.stelko` scope folders and its
// root gate ledgers, reads each scope, and bounds what the panel receives.
// Whatever a bound or a fault leaves out is named in the collection's
// coverage issues; nothing is ever dropped silently, and nothing throws.
//
// The collector only reads: it lists directories, reads files, and runs git
// and the strict status tool, each under hard bounds. Its environment map is
// the one the tools are looked up in (PATH, STELKO_NODE, STELKO_GATE_CHECK,
// CODEX_HOME); the children inherit the process's own environment. File
// operations go to the process's file system directly, never through a
// symbolic link at the end of a path: there is no per-collector file access
// object on this platform.
//
// Thread-safety: a collector is a value; its operations keep no state
// between calls and may run on any one thread at a time. The coverage box
// they are given belongs to the calling thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/executable_search.h"
#include "plugins/progress/strict_status.h"
#include "plugins/progress/values.h"

namespace orvex::progress {

// Host workspaces looked at per collection; the rest are named.
inline constexpr std::size_t kWorkspaceLimit = 64;
// Worktrees added per workspace in the snapshot mode.
inline constexpr std::size_t kWorktreeLimit = 32;
// Scopes handed to the panel per collection, and scope folders read per root.
inline constexpr std::size_t kPanelScopeLimit = 96;
inline constexpr std::size_t kScopeFolderLimit = 96;
// A display name is cut so that one long name cannot blow up the panel.
inline constexpr std::size_t kWorkspaceNameScalarLimit = 120;
inline constexpr std::size_t kScopeNameScalarLimit = 80;
// A longer directory text is no path this machine can open.
inline constexpr std::size_t kDirectoryPathByteLimit = 4096;

inline constexpr const char* kStateFolder = ".stelko";
inline constexpr const char* kRootLedgersScope = "workspace-ledgers";

using WorktreeLister = std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)>;

struct ProgressCollector {
  Environment environment;
  // The git worktree directories of a workspace directory (its own
  // included); an empty function lists none.
  WorktreeLister worktreeDirectories;
  // Called once at the start of every collect, before any record is read.
  std::function<void()> observeCollection = [] {};
  // The strict status tool's bounds. Only tests that must not depend on
  // how fast node starts on a loaded machine change them.
  ToolBounds statusToolBounds = kStatusToolBounds;

  // The collector the plug-in runs with: the process environment, and git
  // asked for the worktrees with that environment.
  static ProgressCollector forProcess();

  // One collection over the records of the host's workspaces/list answer,
  // in the host's order; the worktrees of the workspaces are not added.
  CollectionSnapshot collect(const std::vector<json::Value>& records) const;

  // The workspace a host record stands for, or nothing when it is not a
  // usable local one: remote, inactive, or without a real directory.
  std::optional<Workspace> decodeWorkspace(const json::Value& record) const;

  // The scopes of the workspaces' directories (and, with `includeWorktrees`,
  // of their git worktrees), root by root in path order, at most
  // kPanelScopeLimit.
  std::vector<ScopeProgress> discoverScopes(const std::vector<Workspace>& workspaces, bool includeWorktrees,
                                            CoverageBox& box) const;

  // The scopes of one root: its scope folders by name (with a non-empty
  // `sessionIDs`, only those bound to one of them, first, and the unbound
  // ones), then its root ledgers as the "workspace-ledgers" scope.
  std::vector<ScopeProgress> inventoryLedgers(const Workspace& root, const std::set<std::string>& sessionIDs,
                                              CoverageBox& box) const;

  // One scope folder of `root`, or nothing when it is not shown: its name
  // is empty once made display-safe, or it has no ledger and the strict
  // status tool did not answer for it.
  std::optional<ScopeProgress> readScope(const Workspace& root, const std::filesystem::path& scopeFolder,
                                         CoverageBox& box) const;
};

// The path of a directory as the panel and the coverage issues name it:
// without a trailing slash (except the root itself).
std::string directoryPathText(const std::filesystem::path& directory);

// The issues a gate snapshot carries about what it left out and what it
// could not read, all with `source`.
void recordGateSnapshotCoverage(CoverageBox& box, const std::string& source, const GateSnapshot& snapshot);

}  // namespace orvex::progress
