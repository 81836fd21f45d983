/*
 * Implements ProgressCollector. collect decodes the host's records into usable local workspaces,
 * caps them at kWorkspaceLimit, and passes them to discoverScopes without worktrees.
 * discoverScopes gathers roots in a RootMap, where the first workspace per path text wins, and may
 * add each given workspace's git worktrees. It then inventories every root in plain path order and
 * caps the total at kPanelScopeLimit. Every cap names what it dropped in the CoverageBox before
 * truncating, and file checks never follow a final symbolic link.
 */
#include "plugins/progress/collector.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "common/json/last_member.h"
#include "common/posix/process_environment.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/git_worktrees.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace fs = std::filesystem;

namespace {

using json::Value;
using Kind = json::Value::Kind;

// lastMember makes the last of duplicated keys count, and a member of another kind counts as
// absent, so "running":"false" reads as no running member.
const Value* memberOfKind(const Value& record, std::string_view key, Kind kind) {
  const Value* found = json::lastMember(record, key);
  return found != nullptr && found->kind() == kind ? found : nullptr;
}

// A directory's last path component, as a name to show for it.
std::string lastComponent(const fs::path& directory) {
  // Going through directoryPathText strips a trailing slash, so "/a/b/" gives "b". For "/" there
  // is no filename, so the whole text is returned.
  const fs::path normal(directoryPathText(directory));
  return normal.has_filename() ? normal.filename().string() : normal.string();
}

// Itself a directory, not a link to one: a root is read only where it
// really is.
bool isRealDirectoryEntry(const fs::path& directory) {
  std::error_code ec;
  // symlink_status does not follow a link, and any error such as a missing path gives false.
  const fs::file_status status = fs::symlink_status(directory, ec);
  return !ec && status.type() == fs::file_type::directory;
}

// The roots of one discovery keyed by their path text; the first workspace
// of a directory keeps its name.
class RootMap {
 public:
  bool contains(const std::string& key) const { return keys_.contains(key); }
  void insert(const std::string& key, Workspace workspace) {
    // Only the first insertion of a key is kept; a later duplicate, and its name, is ignored.
    if (keys_.insert(key).second) roots_.emplace_back(key, std::move(workspace));
  }
  std::vector<Workspace> workspaces() const {
    std::vector<Workspace> out;
    for (const auto& root : roots_) out.push_back(root.second);
    return out;
  }
  // By path in plain order, so which roots' scopes a budget drops depends
  // on the paths alone.
  std::vector<Workspace> inPathOrder() const {
    // Sorts a copy so that roots_ keeps insertion order for workspaces().
    auto ordered = roots_;
    plugins::stableSortInPlainOrder(ordered, [](const auto& root) -> const std::string& { return root.first; });
    std::vector<Workspace> out;
    for (auto& root : ordered) out.push_back(std::move(root.second));
    return out;
  }

 private:
  // In insertion order, which makes the worktree walk repeatable.
  std::vector<std::pair<std::string, Workspace>> roots_;
  std::set<std::string> keys_;
};

}  // namespace

// The lambda captures the environment by value, so later edits to collector.environment do not
// reach the lister.
ProgressCollector ProgressCollector::forProcess() {
  ProgressCollector collector;
  collector.environment = processEnvironment();
  collector.worktreeDirectories = [environment = collector.environment](const fs::path& directory) {
    return gitWorktreeDirectories(directory, environment);
  };
  return collector;
}

CollectionSnapshot ProgressCollector::collect(const std::vector<json::Value>& records) const {
  if (observeCollection) observeCollection();
  CoverageBox box;
  std::vector<Workspace> workspaces;
  for (const Value& record : records) {
    if (std::optional<Workspace> workspace = decodeWorkspace(record)) workspaces.push_back(std::move(*workspace));
  }
  // The cap applies after decoding, so rejected records use none of it, and the drops follow the
  // host's order from the 65th usable workspace on.
  if (workspaces.size() > kWorkspaceLimit) {
    box.recordEach(CoverageKind::Workspace, "workspaces/list", workspaces.begin() + kWorkspaceLimit, workspaces.end(),
                   [](const Workspace& dropped) { return directoryPathText(dropped.directory); });
    workspaces.resize(kWorkspaceLimit);
  }
  CollectionSnapshot snapshot;
  // collect never adds worktrees; only callers of discoverScopes can ask for them.
  snapshot.scopes = discoverScopes(workspaces, false, box);
  snapshot.coverage = std::move(box);
  // Stamped after discovery, so the time is never earlier than any read it covers.
  snapshot.collectedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return snapshot;
}

std::optional<Workspace> ProgressCollector::decodeWorkspace(const json::Value& record) const {
  if (record.kind() != Kind::Object) return std::nullopt;
  const Value* running = memberOfKind(record, "running", Kind::Bool);
  const Value* visible = memberOfKind(record, "visible", Kind::Bool);
  const Value* session = memberOfKind(record, "sessionId", Kind::String);
  const Value* target = memberOfKind(record, "target", Kind::String);
  // An exact match: "Remote" counts as local.
  if (target != nullptr && target->asString() == "remote") return std::nullopt;
  // A missing running counts as running, while a missing visible and an empty sessionId count as
  // neither; the record is rejected only when all three are false.
  const bool isRunning = running == nullptr || running->asBool();
  const bool isVisible = visible != nullptr && visible->asBool();
  const bool hasSession = session != nullptr && !session->asString().empty();
  if (!isRunning && !isVisible && !hasSession) return std::nullopt;

  const Value* directory = memberOfKind(record, "directory", Kind::String);
  if (directory == nullptr) return std::nullopt;
  const std::string& text = directory->asString();
  // The limit is checked on the raw text before standardizing, so padding that would normalize
  // away still counts; a NUL byte cannot appear in a path.
  if (text.empty() || text.size() > kDirectoryPathByteLimit || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // "." and ".." are folded lexically; links in the path stay as written.
  std::error_code ec;
  // A relative text is resolved against the process's current directory.
  const fs::path absolute = fs::absolute(fs::path(text), ec);
  if (ec) return std::nullopt;
  const fs::path standardized(directoryPathText(absolute.lexically_normal()));
  // Per the tests, a link, a file or a missing path is refused here.
  if (!isRealResource(standardized, ResourceKind::Directory)) return std::nullopt;

  const Value* name = memberOfKind(record, "name", Kind::String);
  // A string name is used even when empty; a non-string name falls back to the directory's last
  // component. displaySafePrefix drops the control and formatting characters and cuts the name to
  // 120 scalars.
  const std::string shown = name != nullptr ? name->asString() : lastComponent(standardized);
  return Workspace{plugins::displaySafePrefix(shown, kWorkspaceNameScalarLimit), standardized};
}

std::vector<ScopeProgress> ProgressCollector::discoverScopes(const std::vector<Workspace>& workspaces,
                                                             bool includeWorktrees, CoverageBox& box) const {
  RootMap roots;
  // Keyed by path text, so "ws" and "ws/" collapse into one root that keeps the first record's
  // name.
  for (const Workspace& workspace : workspaces) roots.insert(directoryPathText(workspace.directory), workspace);

  if (includeWorktrees && worktreeDirectories) {
    // Only the workspaces given: a worktree is not asked for worktrees of
    // its own.
    for (const Workspace& workspace : roots.workspaces()) {
      std::vector<fs::path> worktrees = worktreeDirectories(workspace.directory);
      // The cut applies to the lister's raw answer, which may include the workspace itself, before
      // any entry is skipped.
      if (worktrees.size() > kWorktreeLimit) {
        box.recordEach(CoverageKind::Worktree, directoryPathText(workspace.directory),
                       worktrees.begin() + kWorktreeLimit, worktrees.end(),
                       [](const fs::path& dropped) { return dropped.string(); });
        worktrees.resize(kWorktreeLimit);
      }
      for (const fs::path& worktree : worktrees) {
        const std::string key = directoryPathText(worktree);
        // Skips roots already present, such as the workspace itself or a worktree shared with an
        // earlier workspace, and entries that are not directories themselves.
        if (roots.contains(key) || !isRealDirectoryEntry(worktree)) continue;
        roots.insert(key, Workspace{plugins::displaySafePrefix(lastComponent(worktree), kWorkspaceNameScalarLimit),
                                    worktree});
      }
    }
  }

  std::vector<ScopeProgress> scopes;
  for (const Workspace& root : roots.inPathOrder()) {
    std::vector<ScopeProgress> found = inventoryLedgers(root, {}, box);
    std::move(found.begin(), found.end(), std::back_inserter(scopes));
  }
  // Scopes are in root path order, so the budget drops the scopes of the greatest paths, each
  // named "root#scope".
  if (scopes.size() > kPanelScopeLimit) {
    box.recordEach(CoverageKind::Scope, "panel scope budget", scopes.begin() + kPanelScopeLimit, scopes.end(),
                   [](const ScopeProgress& dropped) { return dropped.root + "#" + dropped.scope; });
    scopes.resize(kPanelScopeLimit);
  }
  return scopes;
}

}  // namespace orvex::progress
