/*
 * Implements the progress plug-in's message engine: handleMessage sends objects with a method to
 * handleRequest and other objects with an id to handleHostResponse. A panel snapshot is answered
 * at once in two cases: from a cached collection when a panel event came just before it, or from
 * the current workspace's directory in "current" scope mode. Otherwise it stores a Pending entry
 * under pendingKey and asks the host for workspaces/list, and the host's answer is later matched
 * back, collected and rendered for the original request. Per-instance maps hold the view state,
 * the last rendered scopes (which press ids index into), the workspace id seen and two snapshot
 * caches.
 */
#include "plugins/progress/engine.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "plugins/kit/envelope.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/progress/nodes.h"
#include "plugins/progress/resource_checks.h"

namespace orvex::progress {

namespace {

using Kind = json::Value::Kind;

constexpr std::int64_t kMethodNotFoundCode = -32601;
constexpr std::int64_t kUnknownPanelCode = -32602;
constexpr const char* kMethodNotFoundMessage = "Method not found.";
constexpr const char* kUnknownPanelMessage = "Unknown panel.";
constexpr const char* kCommandMessage = "Open the Stelko Progress dock panel.";
constexpr const char* kUnnamedWorkspace = "Current workspace";

const json::Value* member(const json::Value& object, std::string_view key, Kind kind) {
  return plugins::memberOfKind(object, key, kind);
}

json::Value result(const json::Value& id, json::Object members) {
  return plugins::pluginJSONRPCResponse(id, json::Value::object(std::move(members)));
}

// The directory as kept: "." and ".." resolved, links resolved where the
// path exists, no trailing slash.
std::string standardisedDirectory(const std::string& text) {
  // lexically_normal settles "." and ".." in the text first, so a path that realpath cannot
  // resolve, because it does not exist, still comes out normalised; realpath's buffer comes from
  // malloc, hence free.
  std::filesystem::path path = std::filesystem::path(text).lexically_normal();
  if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
    path = resolved;
    std::free(resolved);
  }
  // Trailing slashes are trimmed but a lone "/" is kept, e.g. "/w/app/" becomes "/w/app";
  // scopesForCurrentWorkspace relies on this when it compares roots by prefix plus '/'.
  std::string kept = path.string();
  while (kept.size() > 1 && kept.back() == '/') kept.pop_back();
  return kept;
}

// Used as the whole panel content when the host answers workspaces/list with an error; the host's
// text is cut to kRefusalScalars display-safe scalars.
json::Value refusalNode(std::string_view message) {
  return stateNode("error", "Workspace access is off", plugins::displaySafePrefix(message, kRefusalScalars), "lock");
}

}  // namespace

std::string resolveInstanceID(const json::Value& params) {
  const json::Value* id = member(params, "instanceId", Kind::String);
  if (id == nullptr || id->asString().empty()) return kDefaultInstanceID;
  // Non-empty ids are cut to kInstanceIDCharacters, so two ids that share that prefix map to the
  // same stored state and caches.
  return std::string(plugins::graphemePrefixCount(id->asString(), kInstanceIDCharacters));
}

std::optional<CurrentWorkspace> parseCurrentWorkspace(const json::Value& params) {
  // A workspace member that is missing or not an object means no current workspace.
  const json::Value* object = member(params, "workspace", Kind::Object);
  if (object == nullptr) return std::nullopt;
  CurrentWorkspace workspace;
  const json::Value* name = member(*object, "name", Kind::String);
  // A missing or non-string name falls back to kUnnamedWorkspace, because member checks the kind.
  workspace.name = plugins::displaySafePrefix(name != nullptr ? name->asString() : kUnnamedWorkspace,
                                              kWorkspaceTextScalars);
  const json::Value* id = member(*object, "id", Kind::String);
  // Without an id, the already-cut name serves as the id, so two workspaces with the same name
  // look like one to the workspace-change check in panelSnapshot.
  workspace.id = id != nullptr ? plugins::displaySafePrefix(id->asString(), kWorkspaceTextScalars)
                               : plugins::displaySafePrefix(workspace.name, kWorkspaceTextScalars);
  // Directories that are empty or longer than kWorkspaceDirectoryBytes are dropped rather than
  // cut. That leaves directory unset, and the snapshot then goes to the host instead.
  if (const json::Value* directory = member(*object, "directory", Kind::String);
      directory != nullptr && !directory->asString().empty() &&
      directory->asString().size() <= kWorkspaceDirectoryBytes) {
    workspace.directory = standardisedDirectory(directory->asString());
  }
  // Non-string entries are skipped, entries that are empty after cutting are dropped, and the set
  // removes duplicates.
  if (const json::Value* sessions = member(*object, "sessionIds", Kind::Array); sessions != nullptr) {
    for (const json::Value& session : sessions->asArray()) {
      if (session.kind() != Kind::String) continue;
      std::string kept = plugins::displaySafePrefix(session.asString(), kWorkspaceTextScalars);
      if (!kept.empty()) workspace.sessionIDs.insert(std::move(kept));
    }
  }
  return workspace;
}

std::string pendingKey(const json::Value& id) {
  switch (id.kind()) {
    case Kind::Bool:
      // Booleans share the number prefix, so true and 1 give the same key "n:1".
      return id.asBool() ? "n:1" : "n:0";
    case Kind::Number: {
      // Whole values in range are written as plain integers, so 1.0 meets 1.
      const double value = std::strtod(id.numberText().c_str(), nullptr);
      // The bound keeps the double within the range where whole numbers are exact and the int64
      // cast cannot overflow; e.g. "1e2" gives "n:100", while "1.5" and "1e20" keep their text.
      if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        return "n:" + std::to_string(static_cast<std::int64_t>(value));
      }
      return "n:" + id.numberText();
    }
    case Kind::String:
      return "s:" + id.asString();
    default:
      // Objects and arrays are serialised with sorted keys, so member order does not change the
      // key.
      return "x:" + json::serialize(id, {.keyOrder = json::KeyOrder::Sorted});
  }
}

std::vector<ScopeProgress> scopesForCurrentWorkspace(const std::vector<ScopeProgress>& scopes,
                                                     const CurrentWorkspace& workspace) {
  std::vector<ScopeProgress> kept;
  // Without a directory nothing belongs to the workspace, whatever scopes are given.
  if (!workspace.directory) return kept;
  const std::string& directory = *workspace.directory;
  for (const ScopeProgress& scope : scopes) {
    const std::string& root = scope.root;
    // A scope is related when its root equals the directory, or when either one is an ancestor of
    // the other on a '/' boundary; e.g. directory /w/app matches roots /w, /w/app and /w/app/sub,
    // but not /w/apple.
    const bool related = root == directory || (directory.starts_with(root) && directory.size() > root.size() &&
                                               directory[root.size()] == '/') ||
                         (root.starts_with(directory) && root.size() > directory.size() &&
                          root[directory.size()] == '/');
    if (!related) continue;
    // When session ids are given, a scope bound to some other session is dropped; unbound scopes
    // pass this check.
    if (!workspace.sessionIDs.empty() && scope.boundSessionID &&
        !workspace.sessionIDs.contains(*scope.boundSessionID)) {
      continue;
    }
    kept.push_back(scope);
  }
  return kept;
}

PluginEngine::PluginEngine(PipelineReaders readers, DirectoryOpener openDirectory, ContentRenderer render,
                           std::function<Date()> now)
    : readers_(std::move(readers)),
      openDirectory_(std::move(openDirectory)),
      render_(std::move(render)),
      now_(std::move(now)) {}

std::optional<ViewState> PluginEngine::storedViewState(const std::string& instance) const {
  const auto found = states_.find(instance);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

const std::vector<ScopeProgress>* PluginEngine::renderedScopes(const std::string& instance) const {
  const auto found = scopesByInstance_.find(instance);
  return found == scopesByInstance_.end() ? nullptr : &found->second;
}

ViewState PluginEngine::viewStateOf(const std::string& instance) const {
  // An instance with no stored state gets a default ViewState, which is not stored until something
  // changes it.
  return storedViewState(instance).value_or(ViewState{});
}

std::expected<std::vector<json::Value>, std::string> PluginEngine::handleMessage(const json::Value& message) {
  // A method member marks a request from the host. Without one, a message with an id is the host's
  // answer to a request this engine sent, and anything else gives no output.
  if (const json::Value* method = member(message, "method", Kind::String); method != nullptr) {
    return handleRequest(message, method->asString());
  }
  if (const json::Value* id = message.find("id"); id != nullptr) return handleHostResponse(message, *id);
  return std::vector<json::Value>{};
}

std::expected<std::vector<json::Value>, std::string> PluginEngine::handleRequest(const json::Value& message,
                                                                                 const std::string& method) {
  const json::Value* idMember = message.find("id");
  if (idMember == nullptr) return std::vector<json::Value>{};  // a notification is never answered
  const json::Value id = *idMember;
  const json::Value* paramsMember = member(message, "params", Kind::Object);
  // A missing or non-object params acts as an empty object, so the handlers fall back to their
  // defaults.
  const json::Value params = paramsMember != nullptr ? *paramsMember : json::Value::object();

  if (method == "plugin/activate") {
    return std::vector{result(id, {{"activated", json::Value::boolean(true)}, {"readOnly", json::Value::boolean(true)}})};
  }
  if (method == "plugin/command") {
    return std::vector{result(id, {{"message", json::Value::string(kCommandMessage)}})};
  }
  if (method == "plugin/panelSnapshot") return panelSnapshot(id, params);
  if (method == "plugin/panelEvent") return panelEvent(id, params);
  // Panel actions and shutdown are acknowledged without touching any state.
  if (method == "plugin/panelAction") return std::vector{result(id, {{"handled", json::Value::boolean(true)}})};
  if (method == "plugin/shutdown") return std::vector{result(id, {{"stopped", json::Value::boolean(true)}})};
  return std::vector{plugins::pluginJSONRPCError(id, kMethodNotFoundCode, kMethodNotFoundMessage)};
}

json::Value PluginEngine::contentAnswer(const json::Value& id, const CollectionSnapshot& snapshot,
                                        const ViewState& view, const std::optional<CurrentWorkspace>& workspace) const {
  return result(id, {{"content", render_(snapshot.scopes, view, workspace, snapshot.coverage, snapshot.collectedAt)}});
}

std::expected<std::vector<json::Value>, std::string> PluginEngine::panelSnapshot(const json::Value& id,
                                                                                 const json::Value& params) {
  const json::Value* panel = member(params, "panel", Kind::String);
  // A missing panel name is accepted; only a different name is refused.
  if (panel != nullptr && panel->asString() != kPanelID) {
    return std::vector{plugins::pluginJSONRPCError(id, kUnknownPanelCode, kUnknownPanelMessage)};
  }
  const std::string instance = resolveInstanceID(params);
  const std::optional<CurrentWorkspace> workspace = parseCurrentWorkspace(params);
  ViewState view = viewStateOf(instance);

  // A new current workspace shows its own pipelines first.
  if (workspace) {
    const auto known = workspaceIDsByInstance_.find(instance);
    // The first workspace an instance sees also counts as new. The reset is stored at once, and
    // the cached current collection is dropped so it is rebuilt for the new directory.
    if (known == workspaceIDsByInstance_.end() || known->second != workspace->id) {
      workspaceIDsByInstance_[instance] = workspace->id;
      view.scopeMode = "current";
      view.inspect = kNoKey;
      view.gateInspect = kNoKey;
      states_[instance] = view;
      currentSnapshotsByInstance_.erase(instance);
    }
  }

  // After a panel event the cached collection is shown again as it is.
  if (renderOnlyInstances_.erase(instance) > 0) {
    // erase clears the flag whether or not a cache exists; when the view's mode has no cached
    // collection, the request falls through to a fresh collection.
    const auto& cache = view.scopeMode == "current" ? currentSnapshotsByInstance_ : globalSnapshotsByInstance_;
    if (const auto cached = cache.find(instance); cached != cache.end()) {
      // The rendered scopes are reset to what is shown, so that the indexes in later press ids
      // match this rendering.
      scopesByInstance_[instance] = cached->second.scopes;
      return std::vector{contentAnswer(id, cached->second, view, workspace)};
    }
  }

  // Current mode with a known directory is answered synchronously from that directory, without
  // asking the host.
  if (view.scopeMode == "current" && workspace && workspace->directory) {
    if (readers_.observeCollection) readers_.observeCollection();
    const std::filesystem::path directory(*workspace->directory);
    // A path that is not a real directory fails the whole message with the InvalidRoot text.
    if (!isRealResource(directory, ResourceKind::Directory)) {
      return std::unexpected(ProgressError{ProgressErrorKind::InvalidRoot, {}}.message());
    }
    CoverageBox box;
    const Workspace target{plugins::displaySafePrefix(workspace->name, kWorkspaceTextScalars), directory};
    const std::vector<ScopeProgress> found =
        readers_.inventoryLedgers ? readers_.inventoryLedgers(target, workspace->sessionIDs, box)
                                  : std::vector<ScopeProgress>{};
    // The inventory result is filtered again by root and session, and the snapshot is cached for
    // later render-only answers.
    CollectionSnapshot snapshot{scopesForCurrentWorkspace(found, *workspace), std::move(box), now_()};
    currentSnapshotsByInstance_[instance] = snapshot;
    scopesByInstance_[instance] = snapshot.scopes;
    return std::vector{contentAnswer(id, snapshot, view, workspace)};
  }

  const std::int64_t hostRequest = nextRequestID_;
  // Request ids count up from 1 and stop at INT64_MAX rather than overflowing.
  if (nextRequestID_ < INT64_MAX) ++nextRequestID_;
  // The key is built from an integer Value, in the same way as the host's echoed id will be, so an
  // echo of 5 or 5.0 both find it.
  pending_[pendingKey(json::Value::integer(hostRequest))] = Pending{id, instance, workspace};
  // This is a request to the host, not an answer; the original request is answered later in
  // handleHostResponse.
  return std::vector{json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                                          {"id", json::Value::integer(hostRequest)},
                                          {"method", json::Value::string("workspaces/list")},
                                          {"params", json::Value::object()}})};
}

std::vector<json::Value> PluginEngine::handleHostResponse(const json::Value& message, const json::Value& id) {
  const auto found = pending_.find(pendingKey(id));
  // Unknown ids, including a second answer to the same request, produce nothing.
  if (found == pending_.end()) return {};
  // The entry is moved out and erased before any work, so each pending request is answered at most
  // once.
  const Pending waiting = std::move(found->second);
  pending_.erase(found);

  // A host error is answered as a successful result whose content is the refusal node, not as a
  // JSON-RPC error.
  if (const json::Value* error = member(message, "error", Kind::Object); error != nullptr) {
    const json::Value* text = member(*error, "message", Kind::String);
    return {result(waiting.hostRequestID,
                   {{"content", refusalNode(text != nullptr ? text->asString() : kDefaultRefusalMessage)}})};
  }

  json::Array records;
  if (const json::Value* answer = member(message, "result", Kind::Object); answer != nullptr) {
    if (const json::Value* list = member(*answer, "workspaces", Kind::Array); list != nullptr) {
      // The host's list is used only when every entry is an object; one bad entry discards the
      // whole list, which leaves just the current workspace's record.
      bool allObjects = true;
      for (const json::Value& record : list->asArray()) allObjects = allObjects && record.kind() == Kind::Object;
      if (allObjects) records = list->asArray();
    }
  }
  // The current workspace is appended as a local, running, visible record, so its directory is
  // collected even when the host leaves it out or sends no list.
  if (waiting.currentWorkspace && waiting.currentWorkspace->directory) {
    records.push_back(json::Value::object({{"name", json::Value::string(waiting.currentWorkspace->name)},
                                           {"target", json::Value::string("local")},
                                           {"running", json::Value::boolean(true)},
                                           {"visible", json::Value::boolean(true)},
                                           {"directory", json::Value::string(*waiting.currentWorkspace->directory)}}));
  }
  // Without a collect reader, the answer shows no pipelines, stamped with the current time.
  CollectionSnapshot snapshot = readers_.collect ? readers_.collect(records) : CollectionSnapshot{{}, {}, now_()};
  globalSnapshotsByInstance_[waiting.instance] = snapshot;
  // The current-mode cache is derived from the same collection, so a render-only snapshot in
  // current mode can be served after a panel event.
  if (waiting.currentWorkspace) {
    currentSnapshotsByInstance_[waiting.instance] = CollectionSnapshot{
        scopesForCurrentWorkspace(snapshot.scopes, *waiting.currentWorkspace), snapshot.coverage,
        snapshot.collectedAt};
  }
  scopesByInstance_[waiting.instance] = snapshot.scopes;
  // The view state is read now, not when the request was stored, so a panel event in between is
  // reflected.
  return {contentAnswer(waiting.hostRequestID, snapshot, viewStateOf(waiting.instance), waiting.currentWorkspace)};
}

std::expected<std::vector<json::Value>, std::string> PluginEngine::panelEvent(const json::Value& id,
                                                                              const json::Value& params) {
  const std::string instance = resolveInstanceID(params);
  const auto opened = applyPanelEvent(instance, params);
  if (!opened) return std::unexpected(opened.error());
  // The view action runs only when the event did not open anything; a failed open has already
  // returned the opener's error.
  if (!*opened) {
    ViewState view = viewStateOf(instance);
    if (applyViewAction(view, params)) states_[instance] = view;
  }
  // The next snapshot for this instance re-renders the cached collection instead of collecting
  // again.
  renderOnlyInstances_.insert(instance);
  return std::vector{result(id, {{"handled", json::Value::boolean(true)}})};
}

std::expected<bool, std::string> PluginEngine::applyPanelEvent(const std::string& instance,
                                                               const json::Value& params) {
  const json::Value* event = member(params, "event", Kind::String);
  const json::Value* idValue = member(params, "id", Kind::String);
  // Anything other than a press with a string id is not an open, so panelEvent goes on to treat it
  // as a view action.
  if (event == nullptr || event->asString() != "press" || idValue == nullptr) return false;
  const std::string& id = idValue->asString();

  enum class Target { Root, GateDirectory, Ledger };
  Target target = Target::Root;
  std::int64_t scopeIndex = 0;
  std::int64_t itemIndex = 0;
  // open-workspace.scope and reveal-gates.scope carry one scope index; reveal-ledger.scope carries
  // a scope index and a gate item index.
  if (const auto i = indexAfterPrefix(id, "open-workspace.scope.")) {
    scopeIndex = *i;
  } else if (const auto g = indexAfterPrefix(id, "reveal-gates.scope.")) {
    target = Target::GateDirectory;
    scopeIndex = *g;
  } else if (const auto pair = indexPairAfterPrefix(id, "reveal-ledger.scope.")) {
    target = Target::Ledger;
    scopeIndex = pair->first;
    itemIndex = pair->second;
  } else {
    return false;
  }

  // The indexes point into the scopes last rendered for this instance; with no rendering, or with
  // an out-of-range index, nothing is opened.
  const auto scopes = scopesByInstance_.find(instance);
  if (scopes == scopesByInstance_.end() || scopeIndex < 0 ||
      static_cast<std::uint64_t>(scopeIndex) >= scopes->second.size()) {
    return false;
  }
  const ScopeProgress& scope = scopes->second[static_cast<std::size_t>(scopeIndex)];
  std::string path;
  switch (target) {
    case Target::Root:
      path = scope.root;
      break;
    case Target::GateDirectory:
      path = scope.gateDirectory;
      break;
    case Target::Ledger:
      if (itemIndex < 0 || static_cast<std::uint64_t>(itemIndex) >= scope.gateItems.size()) return false;
      path = scope.gateItems[static_cast<std::size_t>(itemIndex)].ledgerPath;
      break;
  }
  // The second field is true unless the path ends in ".md", which tells a ledger file apart from a
  // folder.
  const OpenRequest request{path, !path.ends_with(".md")};
  if (auto opened = openDirectory_(request); !opened) return std::unexpected(opened.error());
  return true;
}

}  // namespace orvex::progress
