// The scopes of one root: the folders of its `.stelko` state folder, each
// read as a scope, then the gate ledgers lying directly in the root as one
// more scope. A listing that fails or a state folder that is not a real
// one means no scope folders, silently; a bound that leaves folders or
// ledgers out is named.
#include <algorithm>
#include <system_error>

#include "plugins/kit/unicode_text.h"
#include "plugins/progress/collector.h"
#include "plugins/progress/gate_ledger.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace fs = std::filesystem;

namespace {

// Told when the state folder cannot be listed: every scope in it is unseen.
constexpr const char* kUnlistedStateFolder = ".stelko could not be listed";

// The real folders directly in `stateFolder`, hidden ones and links left
// out, by name in plain order; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> scopeFoldersIn(const fs::path& stateFolder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(stateFolder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().filename().string().starts_with('.')) continue;
    std::error_code statusError;
    const fs::file_status status = it->symlink_status(statusError);
    if (!statusError && status.type() == fs::file_type::directory) folders.push_back(it->path());
  }
  plugins::stableSortInPlainOrder(folders, [](const fs::path& folder) { return folder.filename().string(); });
  return folders;
}

// The folders bound to one of `sessionIDs` (first) and the unbound ones,
// each group in the name order they came in; folders bound to another
// session are no concern of these sessions.
std::vector<fs::path> foldersOfSessions(const std::vector<fs::path>& folders,
                                        const std::set<std::string>& sessionIDs) {
  std::vector<fs::path> bound;
  std::vector<fs::path> unbound;
  for (const fs::path& folder : folders) {
    const std::optional<std::string> binding = readSessionBinding(folder);
    if (!binding) {
      unbound.push_back(folder);
    } else if (sessionIDs.contains(*binding)) {
      bound.push_back(folder);
    }
  }
  bound.insert(bound.end(), unbound.begin(), unbound.end());
  return bound;
}

ScopeProgress rootLedgersScope(const Workspace& root, const std::string& rootPath, const GateSnapshot& snapshot,
                               const std::vector<fs::path>& ledgers) {
  std::vector<Date> dates;
  for (const fs::path& ledger : ledgers) {
    if (const std::optional<Date> date = modificationDate(ledger)) dates.push_back(*date);
  }
  ScopeProgress scope;
  scope.workspace = root.name;
  scope.root = rootPath;
  scope.gateDirectory = rootPath;
  scope.scope = kRootLedgersScope;
  scope.gates = snapshot.totals;
  scope.gateItems = snapshot.items;
  scope.ledgerCount = snapshot.ledgerCount;
  scope.updatedAt = latestDate(dates);
  scope.dispatch = DispatchSnapshot::empty();
  scope.diagnostics = snapshot.diagnostics;
  scope.omittedDiagnostics = snapshot.omittedDiagnostics;
  return scope;
}

}  // namespace

std::vector<ScopeProgress> ProgressCollector::inventoryLedgers(const Workspace& root,
                                                               const std::set<std::string>& sessionIDs,
                                                               CoverageBox& box) const {
  const std::string rootPath = directoryPathText(root.directory);
  const fs::path rootDirectory(rootPath);
  std::vector<ScopeProgress> scopes;

  const fs::path stateFolder = rootDirectory / kStateFolder;
  std::optional<std::vector<fs::path>> listed;
  if (isRealResource(stateFolder, ResourceKind::Directory)) {
    listed = scopeFoldersIn(stateFolder);
    if (!listed) box.record(CoverageKind::Scope, rootPath, 1, {kUnlistedStateFolder});
  }
  if (listed) {
    std::vector<fs::path>& folders = *listed;
    // A session file is read only when a session filter asks for it.
    if (!sessionIDs.empty()) folders = foldersOfSessions(folders, sessionIDs);
    if (folders.size() > kScopeFolderLimit) {
      box.recordEach(CoverageKind::Scope, rootPath, folders.begin() + kScopeFolderLimit, folders.end(),
                     [](const fs::path& dropped) { return dropped.filename().string(); });
      folders.resize(kScopeFolderLimit);
    }
    for (const fs::path& folder : folders) {
      if (std::optional<ScopeProgress> scope = readScope(root, folder, box)) scopes.push_back(std::move(*scope));
    }
  }

  const std::vector<fs::path> ledgers = topLevelGateLedgers(rootDirectory);
  if (ledgers.empty()) return scopes;
  // The root ledgers take the place of one more scope; when there is none
  // left, or they parse to nothing, they are named rather than lost.
  const std::optional<GateSnapshot> snapshot =
      scopes.size() < kScopeFolderLimit ? parseGateLedgers(ledgers, rootDirectory, 0) : std::nullopt;
  if (!snapshot) {
    box.record(CoverageKind::Scope, rootPath, 1, {kRootLedgersScope});
    box.recordEach(CoverageKind::Ledger, rootPath, ledgers.begin(), ledgers.end(),
                   [](const fs::path& ledger) { return ledger.filename().string(); });
    return scopes;
  }
  scopes.push_back(rootLedgersScope(root, rootPath, *snapshot, ledgers));
  recordGateSnapshotCoverage(box, rootPath, *snapshot);
  return scopes;
}

}  // namespace orvex::progress
