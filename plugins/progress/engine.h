// The progress plug-in's side of the panel protocol: one engine per process
// that tells the host's requests from the host's answers to its own
// requests, answers the six plugin methods, keeps a view state and cached
// collections per panel instance, and answers panel snapshots at once (from
// the cache after a panel event, or from the current workspace's directory)
// or late, after asking the host for its workspaces.
//
// The engine reads pipelines only through the PipelineReaders it is given
// and opens folders only through its DirectoryOpener, so tests give it
// in-memory readers and a recording opener.
//
// Thread-safety: none. The line loop's thread owns the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/progress/desktop_opener.h"
#include "plugins/progress/values.h"
#include "plugins/progress/view_state.h"

namespace orvex::progress {

inline constexpr const char* kPanelID = "progress";
inline constexpr const char* kDefaultInstanceID = "default";
// User-perceived characters kept of an instance id.
inline constexpr std::size_t kInstanceIDCharacters = 80;
// Scalars kept of workspace names, ids and session ids from the host.
inline constexpr std::size_t kWorkspaceTextScalars = 120;
// The longest workspace directory taken from the host, in UTF-8 bytes.
inline constexpr std::size_t kWorkspaceDirectoryBytes = 4096;
// Scalars kept of the host's refusal message.
inline constexpr std::size_t kRefusalScalars = 240;
inline constexpr const char* kDefaultRefusalMessage = "Grant workspaces.read to inspect local ledgers.";

// How the engine reads pipelines: the collector of the progress sources.
struct PipelineReaders {
  // Called once at the start of every collection the engine makes itself.
  std::function<void()> observeCollection;
  // The pipelines of the host's workspace records (it observes on its own).
  std::function<CollectionSnapshot(const json::Array& workspaceRecords)> collect;
  // The pipelines of one workspace's .stelko state, kept to the unbound ones
  // and those bound to one of the session ids when any are given.
  std::function<std::vector<ScopeProgress>(const Workspace&, const std::set<std::string>& sessionIDs, CoverageBox&)>
      inventoryLedgers;
};

// Renders the panel for one answer; the engine is given panel.h's function.
using ContentRenderer =
    std::function<json::Value(const std::vector<ScopeProgress>&, const ViewState&,
                              const std::optional<CurrentWorkspace>&, const CoverageBox&, Date)>;

// The instance id of a request's params: its `instanceId` cut to its first
// 80 user-perceived characters, "default" when missing, empty or not a text.
std::string resolveInstanceID(const json::Value& params);

// The current workspace a snapshot request names, or none.
std::optional<CurrentWorkspace> parseCurrentWorkspace(const json::Value& params);

// A host-request id as a table key: "n:<decimal>" for numbers (and booleans
// as 1 or 0), "s:<text>" for strings, "x:<JSON>" for anything else.
std::string pendingKey(const json::Value& id);

// The pipelines of `scopes` that belong to the current workspace.
std::vector<ScopeProgress> scopesForCurrentWorkspace(const std::vector<ScopeProgress>& scopes,
                                                     const CurrentWorkspace& workspace);

class PluginEngine {
 public:
  struct Pending {
    json::Value hostRequestID;
    std::string instance;
    std::optional<CurrentWorkspace> currentWorkspace;
  };

  PluginEngine(PipelineReaders readers, DirectoryOpener openDirectory, ContentRenderer render,
               std::function<Date()> now);

  // The messages to write for one input object, in order; an error's text is
  // what the line loop reports, and nothing is answered for that message.
  std::expected<std::vector<json::Value>, std::string> handleMessage(const json::Value& message);

  // What the engine keeps per instance, for tests.
  std::optional<ViewState> storedViewState(const std::string& instance) const;
  const std::vector<ScopeProgress>* renderedScopes(const std::string& instance) const;
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  std::expected<std::vector<json::Value>, std::string> handleRequest(const json::Value& message,
                                                                     const std::string& method);
  std::vector<json::Value> handleHostResponse(const json::Value& message, const json::Value& id);
  std::expected<std::vector<json::Value>, std::string> panelSnapshot(const json::Value& id,
                                                                     const json::Value& params);
  std::expected<std::vector<json::Value>, std::string> panelEvent(const json::Value& id, const json::Value& params);
  // True when the event was an open or reveal press it carried out.
  std::expected<bool, std::string> applyPanelEvent(const std::string& instance, const json::Value& params);
  ViewState viewStateOf(const std::string& instance) const;
  json::Value contentAnswer(const json::Value& id, const CollectionSnapshot& snapshot, const ViewState& view,
                            const std::optional<CurrentWorkspace>& workspace) const;

  std::int64_t nextRequestID_ = 1;
  std::map<std::string, Pending> pending_;
  std::map<std::string, ViewState> states_;
  std::map<std::string, std::vector<ScopeProgress>> scopesByInstance_;
  std::map<std::string, CollectionSnapshot> globalSnapshotsByInstance_;
  std::map<std::string, CollectionSnapshot> currentSnapshotsByInstance_;
  std::map<std::string, std::string> workspaceIDsByInstance_;
  std::set<std::string> renderOnlyInstances_;
  PipelineReaders readers_;
  DirectoryOpener openDirectory_;
  ContentRenderer render_;
  std::function<Date()> now_;
};

}  // namespace orvex::progress
