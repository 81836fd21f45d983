/*
 * Handles the host's JSON-RPC messages and keeps the panel's state for each instance.
 * handleMessage routes requests by method. A message with no method is treated as a reply to a
 * workspaces/spawn request that the engine sent itself. An instance's events need a prior
 * panelSnapshotContent call, because it stores the snapshot, row table and view state that the
 * event handlers read. An event is first tried as a panel-wide control in applyControl, then as
 * "<action>-<worktree id>" in applyRowAction. Worktree creations run as child processes keyed by
 * the repository's common directory, and a later snapshot reaps them.
 */
#include "plugins/worktrees/engine.h"

#include <sys/wait.h>

#include <charconv>
#include <cmath>

#include "common/posix/retrying_calls.h"
#include "common/utf8.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/unicode_text.h"
#include "plugins/worktrees/choices.h"
#include "plugins/worktrees/panel.h"
#include "plugins/worktrees/worktree_table.h"

namespace orvex::branchyard {

namespace {

using json::Value;

// Lets paramsOf return a reference when "params" is missing or is not an object.
const Value kEmptyObject = Value::object();

const Value& paramsOf(const Value& message) {
  const Value* params = message.find("params");
  return params != nullptr && params->kind() == Value::Kind::Object ? *params : kEmptyObject;
}

std::optional<std::string> stringMember(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member == nullptr || member->kind() != Value::Kind::String) return std::nullopt;
  return member->asString();
}

// Answers a panel event with {"handled": yes}; yes is false for events the engine could not route.
Value handled(const Value& id, bool yes) {
  return plugins::pluginJSONRPCResponse(id, Value::object({{"handled", Value::boolean(yes)}}));
}

std::string detachedLabel(const WorktreeRecord& row) { return worktreeLabel(row); }

}  // namespace

// Maps the same numeric id, however it is spelled, to one key: "7", "7.0" and "7e0" all give
// "n:7". A fractional or very large number keeps its own text, so "7.5" gives "n:7.5". The
// prefixes keep the string "7" ("s:7") apart from the number 7.
std::string requestKey(const json::Value& id) {
  switch (id.kind()) {
    case Value::Kind::Number: {
      const std::string& text = id.numberText();
      std::int64_t whole = 0;
      // The integer parse must consume the whole text. "7.0" stops at '.', so it goes on to the
      // double parse.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
      if (ec == std::errc() && end == text.data() + text.size()) return "n:" + std::to_string(whole);
      double value = 0;
      const auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (dec == std::errc() && dend == text.data() + text.size() && std::isfinite(value) && value == std::floor(value) &&
          std::fabs(value) < 9.0e18) {
        return "n:" + std::to_string(static_cast<std::int64_t>(value));
      }
      return "n:" + text;
    }
    case Value::Kind::String: return "s:" + id.asString();
    // Null, booleans, arrays and objects are serialized with sorted keys, so objects whose members
    // come in a different order give the same key.
    default: return "x:" + json::serialize(id, {json::KeyOrder::Sorted, false});
  }
}

BranchyardPluginEngine::BranchyardPluginEngine(WorktreeRepository repository, Desktop& desktop, Clock now)
    : repository_(std::move(repository)), desktop_(desktop), now_(std::move(now)) {}

BranchyardPluginEngine::~BranchyardPluginEngine() = default;

const WorktreeViewState* BranchyardPluginEngine::viewState(const std::string& instance) const {
  const auto found = states_.find(instance);
  return found == states_.end() ? nullptr : &found->second;
}

std::expected<std::vector<json::Value>, BranchyardError> BranchyardPluginEngine::handleMessage(const json::Value& message) {
  const std::optional<std::string> method = stringMember(message, "method");
  if (!method) return handleHostReply(message);
  const Value* id = message.find("id");
  // A request without an id is a notification and gets no answer.
  if (id == nullptr) return std::vector<Value>{};
  const Value& params = paramsOf(message);
  if (*method == "plugin/activate") {
    return std::vector<Value>{plugins::pluginJSONRPCResponse(
        *id, Value::object({{"activated", Value::boolean(true)}, {"localOnly", Value::boolean(true)}}))};
  }
  if (*method == "plugin/panelSnapshot") {
    // A missing panel name counts as this plug-in's own panel; any other name gets -32602.
    if (stringMember(params, "panel").value_or(kPanelName) != kPanelName) {
      return std::vector<Value>{plugins::pluginJSONRPCError(*id, -32602, "Unknown panel.")};
    }
    return std::vector<Value>{
        plugins::pluginJSONRPCResponse(*id, Value::object({{"content", panelSnapshotContent(params)}}))};
  }
  if (*method == "plugin/panelEvent") return handlePanelEvent(*id, params);
  if (*method == "plugin/shutdown") {
    return std::vector<Value>{plugins::pluginJSONRPCResponse(*id, Value::object({{"shutdown", Value::boolean(true)}}))};
  }
  return std::vector<Value>{plugins::pluginJSONRPCError(*id, -32601, "Unsupported method.")};
}

// Matches a reply to the spawn request sent for an "open" row action. It records the outcome as
// the instance's message, then answers the panel event that was held back, with handled true. A
// reply whose id is unknown or already used is dropped.
std::vector<json::Value> BranchyardPluginEngine::handleHostReply(const json::Value& reply) {
  const Value* id = reply.find("id");
  if (id == nullptr) return {};
  const auto pending = pendingAPI_.find(requestKey(*id));
  if (pending == pendingAPI_.end()) return {};
  // The entry is copied before the erase, because erasing invalidates the iterator it is read
  // through.
  const PendingAPI entry = pending->second;
  pendingAPI_.erase(pending);
  // operator[] creates a default state when the instance has none yet.
  WorktreeViewState state = states_[entry.instance];
  const Value* error = reply.find("error");
  if (error != nullptr && error->kind() == Value::Kind::Object) {
    // Any reply without an error object counts as success. An error without a message gets the
    // generic text.
    state.message = errorText(stringMember(*error, "message").value_or("Orvex could not open the worktree."));
    state.messageIsError = true;
  } else {
    state.message = "Opened the worktree in Orvex.";
    state.messageIsError = false;
  }
  states_[entry.instance] = std::move(state);
  return {handled(entry.hostRequestID, true)};
}

json::Value BranchyardPluginEngine::panelSnapshotContent(const json::Value& params) {
  const std::string instance = stringMember(params, "instanceId").value_or(kDefaultInstance);
  const Value* workspace = params.find("workspace");
  const std::optional<std::string> directory =
      workspace != nullptr && workspace->kind() == Value::Kind::Object ? stringMember(*workspace, "directory") : std::nullopt;
  // With no non-empty workspace directory, or when the snapshot fails, the panel shows unavailable
  // content and no stored state changes.
  if (!directory || directory->empty()) return unavailableContent(*BranchyardError::noWorkspace().userFacingDescription());
  const auto stored = states_.find(instance);
  WorktreeViewState state = stored == states_.end() ? WorktreeViewState{} : stored->second;
  auto snapshot = repository_.snapshot(*directory, now_(), kDirtyCheckBudget);
  if (!snapshot) return unavailableContent(panelMessage(snapshot.error()));
  WorktreeRows rows;
  // Rows are keyed by worktreeID of each path; later events name rows by this id.
  for (const WorktreeRecord& w : snapshot->worktrees) rows[worktreeID(w.path)] = w;
  // Selections of worktrees that no longer exist are dropped, so bulk actions only see rows in
  // this snapshot.
  std::erase_if(state.selectedWorktreeIDs, [&](const std::string& id) { return !rows.contains(id); });
  snapshots_[instance] = *snapshot;
  focusedDirectories_[instance] = snapshot->root;
  rowsByInstance_[instance] = std::move(rows);
  // Runs before the state is stored, so a finished creation's message appears in this same
  // snapshot.
  collectCreation(snapshot->commonDirectory, state);
  states_[instance] = state;
  const auto creation = createOperations_.find(snapshot->commonDirectory);
  // A creation that is still running passes its branch to the panel content.
  return worktreePanelContent(*snapshot, snapshot->root, state,
                              creation == createOperations_.end() ? std::nullopt : std::optional(creation->second.branch),
                              now_());
}

void BranchyardPluginEngine::collectCreation(const std::string& commonDirectory, WorktreeViewState& state) {
  const auto found = createOperations_.find(commonDirectory);
  if (found == createOperations_.end()) return;
  int status = 0;
  const pid_t ended = waitpidRetry(found->second.pid, &status, WNOHANG);
  // waitpid with WNOHANG returns 0 while the child runs, and the entry stays. Any other result
  // removes it, and a negative result (waitpid failed) is reported as a failed creation.
  if (ended == 0) return;  // still running
  const bool succeeded = ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string& branch = found->second.branch;
  state.message = succeeded ? branch + " was created." : "Creation of " + branch + " failed.";
  state.messageIsError = !succeeded;
  createOperations_.erase(found);
}

std::expected<std::vector<json::Value>, BranchyardError> BranchyardPluginEngine::handlePanelEvent(
    const json::Value& requestID, const json::Value& params) {
  const std::string instance = stringMember(params, "instanceId").value_or(kDefaultInstance);
  const std::optional<std::string> control = stringMember(params, "id");
  // An event for an instance with no snapshot yet, or without a control id, is answered with
  // handled false rather than an error.
  if (!states_.contains(instance) || !snapshots_.contains(instance) || !control) return std::vector<Value>{handled(requestID, false)};
  const std::string value = stringMember(params, "value").value_or("");
  WorktreeViewState state = states_[instance];
  // The previous event's message is cleared, so each event shows only its own outcome.
  state.message.reset();
  state.messageIsError = false;
  bool matched = false;
  // An error returns before the state is stored, so changes to this copy are discarded. handleLine
  // then turns the error into a -32603 answer.
  if (auto applied = applyControl(*control, value, instance, state, matched); !applied) {
    return std::unexpected(applied.error());
  }
  // applyRowAction stores the state itself.
  if (!matched) return applyRowAction(requestID, *control, instance, state);
  states_[instance] = std::move(state);
  return std::vector<Value>{handled(requestID, true)};
}

std::expected<void, BranchyardError> BranchyardPluginEngine::applyControl(const std::string& control,
                                                                          const std::string& value,
                                                                          const std::string& instance,
                                                                          WorktreeViewState& state, bool& matched) {
  // at() cannot throw here, because handlePanelEvent already checked that snapshots_ holds this
  // instance.
  const RepositorySnapshot& snapshot = snapshots_.at(instance);
  // The first press gives `first`; the next press switches to `second`. For "sort-ahead", that is
  // AheadDescending, then Ahead.
  const auto flip = [&](WorktreeSort first, WorktreeSort second) { state.sort = state.sort == first ? second : first; };
  const auto reportError = [&](const BranchyardError& error) {
    state.message = panelMessage(error);
    state.messageIsError = true;
  };
  matched = true;
  if (control == "search") {
    state.search = plugins::displaySafePrefix(value, kErrorTextScalars);
  } else if (control == "merge-filter") {
    // An unknown filter name leaves the filter unchanged and reports nothing.
    if (auto filter = mergeFilterNamed(value)) state.mergeFilter = *filter;
  } else if (control == "cleanliness-filter") {
    if (auto filter = cleanlinessFilterNamed(value)) state.cleanlinessFilter = *filter;
  } else if (control == "sort-name") {
    state.sort = state.sort == WorktreeSort::Name ? WorktreeSort::NameDescending : WorktreeSort::Name;
  } else if (control == "sort-state") {
    state.sort = state.sort == WorktreeSort::State ? WorktreeSort::StateDescending : WorktreeSort::State;
  } else if (control == "sort-updated") {
    state.sort = state.sort == WorktreeSort::Recent ? WorktreeSort::Oldest : WorktreeSort::Recent;
  } else if (control == "sort-ahead") {
    flip(WorktreeSort::AheadDescending, WorktreeSort::Ahead);
  } else if (control == "toggle-target") {
    state.targetPickerExpanded = !state.targetPickerExpanded;
  } else if (control == "target-search") {
    state.targetSearch = plugins::displaySafePrefix(value, kErrorTextScalars);
  } else if (control == "refresh-targets") {
    state.message = "Branches refreshed.";
  } else if (control == "target-choice") {
    // The value is a position id such as "target-option-3", matched against the list rebuilt from
    // the same snapshot and search. It therefore names the branch at that position in the list the
    // current search shows. An id outside that list is reported as invalidBranch in the panel
    // message.
    const std::vector<TargetBranchChoice> choices = targetBranchChoices(snapshot, state);
    const auto chosen = std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.id == value; });
    if (chosen == choices.end()) {
      reportError(BranchyardError::invalidBranch());
    } else if (auto set = setTargetBranch(repository_.runner(), snapshot.root, chosen->branch); !set) {
      reportError(set.error());
    } else {
      state.targetPickerExpanded = false;
      state.targetSearch.clear();
      // Choosing the current target still calls setTargetBranch, and the message says the target
      // remains.
      state.message = (chosen->branch == snapshot.targetBranch ? "Merge target remains " : "Merge target set to ") +
                      chosen->branch + ".";
    }
  } else if (control == "clear-selection") {
    state.selectedWorktreeIDs.clear();
    state.pending.reset();
  } else if (control == "bulk-merge") {
    // Bulk actions only record a pending operation, and nothing runs until "confirm". An empty
    // eligible set is returned as an event error, not shown as a panel message.
    const std::vector<WorktreeRecord> eligible = mergeableSelection(snapshot, state.selectedWorktreeIDs);
    if (eligible.empty()) {
      return std::unexpected(BranchyardError::unsafeOperation("No selected worktrees are currently mergeable."));
    }
    MergeMany op{{}, snapshot.targetBranch};
    for (const WorktreeRecord& w : eligible) op.worktreeIDs.push_back(worktreeID(w.path));
    state.pending = std::move(op);
  } else if (control == "bulk-remove") {
    const std::vector<WorktreeRecord> eligible = removableSelection(snapshot, state.selectedWorktreeIDs);
    if (eligible.empty()) {
      return std::unexpected(BranchyardError::unsafeOperation("No selected worktrees are currently removable."));
    }
    RemoveMany op;
    for (const WorktreeRecord& w : eligible) op.worktreeIDs.push_back(worktreeID(w.path));
    state.pending = std::move(op);
  } else if (control == "create") {
    // Only one creation runs per repository. It is keyed by common directory, so all worktrees of
    // one repository share the limit.
    if (createOperations_.contains(snapshot.commonDirectory)) {
      state.message = "Another worktree is still being created.";
      state.messageIsError = true;
    } else {
      const std::string name(plugins::trimWhitespaceAndNewlines(value));
      auto started = startWorktreeCreation(repository_.runner(), snapshot, name);
      if (!started) {
        reportError(started.error());
      } else {
        // The pid from startWorktreeCreation is reaped later by collectCreation.
        createOperations_[snapshot.commonDirectory] = AsyncCreateOperation{name, *started, now_()};
        state.message = "Creating " + name + "\u2026";
      }
    }
  } else if (control == "confirm") {
    const auto rows = rowsByInstance_.find(instance);
    PendingOperationRunner runner(repository_);
    // The row table may be missing, in which case perform receives nullptr.
    if (auto done = runner.perform(state.pending, snapshot, rows == rowsByInstance_.end() ? nullptr : &rows->second);
        !done) {
      reportError(done.error());
    } else {
      // Pending work and the selection are cleared only on success; after a failure both stay, so
      // the user can confirm again or cancel.
      state.pending.reset();
      state.selectedWorktreeIDs.clear();
      state.message = "Operation completed.";
    }
  } else if (control == "cancel") {
    state.pending.reset();
  } else if (control == "worktree-selection") {
    const auto rows = rowsByInstance_.find(instance);
    if (rows == rowsByInstance_.end() || !rows->second.contains(value)) {
      return std::unexpected(BranchyardError::unknownWorktree());
    }
    // erase returns 0 when the id was not selected, so this toggles the id in or out of the
    // selection.
    if (!state.selectedWorktreeIDs.erase(value)) state.selectedWorktreeIDs.insert(value);
  } else {
    // Unmatched controls leave the state as it was for applyRowAction to try.
    matched = false;
  }
  return {};
}

std::expected<std::vector<json::Value>, BranchyardError> BranchyardPluginEngine::applyRowAction(
    const json::Value& requestID, const std::string& control, const std::string& instance, WorktreeViewState& state) {
  // Splits at the first dash, so "open-ab-cd" gives action "open" and id "ab-cd". Ids may contain
  // dashes; actions may not.
  const std::size_t dash = control.find('-');
  if (dash == std::string::npos) return std::unexpected(BranchyardError::unknownWorktree());
  const std::string action = control.substr(0, dash);
  const std::string id = control.substr(dash + 1);
  const auto rows = rowsByInstance_.find(instance);
  if (rows == rowsByInstance_.end() || !rows->second.contains(id)) {
    return std::unexpected(BranchyardError::unknownWorktree());
  }
  const WorktreeRecord row = rows->second.at(id);
  const RepositorySnapshot& snapshot = snapshots_.at(instance);
  if (action == "open") {
    // For "open", the state is stored and the panel event is not answered yet. Instead the engine
    // sends its own workspaces/spawn request with a new integer id. handleHostReply answers the
    // held event when the host replies.
    states_[instance] = std::move(state);
    const std::int64_t n = nextAPIRequestID_++;
    pendingAPI_[requestKey(Value::integer(n))] = PendingAPI{requestID, instance};
    return std::vector<Value>{Value::object(
        {{"jsonrpc", Value::string("2.0")},
         {"id", Value::integer(n)},
         {"method", Value::string("workspaces/spawn")},
         // The host opens the real folder, so the path keeps its bytes; the
         // name is only shown.
         {"params", Value::object({{"directory", plugins::pluginByteText(row.path)},
                                   {"name", Value::string(replaceInvalidUtf8(worktreeLabel(row)))},
                                   {"createWorktree", Value::boolean(false)}})}})};
  }
  if (action == "refresh") {
    auto dirty = repository_.isDirty(row.path);
    if (!dirty) {
      state.message = panelMessage(dirty.error());
      state.messageIsError = true;
    } else {
      // Stores the fresh dirty result with the current time in the repository's dirty cache.
      repository_.dirtyCache()[row.path] = DirtyCacheEntry{*dirty, now_()};
      state.message = "Refreshed " + worktreeLabel(row) + ".";
    }
  } else if (action == "merge") {
    if (!row.branch) {
      return std::unexpected(BranchyardError::unsafeOperation("Detached worktrees cannot be merged by branch name."));
    }
    // Row merge, remove and prune only record a pending operation for "confirm" to run.
    state.pending = MergeOne{id, *row.branch, snapshot.targetBranch};
  } else if (action == "remove") {
    state.pending = RemoveOne{id, detachedLabel(row), row.path};
  } else if (action == "prune") {
    state.pending = PruneOne{id, row.path};
  } else if (action == "reveal") {
    // Reveal and copy errors are returned as event errors, so the state is not stored.
    if (auto shown = desktop_.reveal(row.path); !shown) return std::unexpected(shown.error());
  } else if (action == "copy") {
    if (auto copied = desktop_.copy(row.path); !copied) return std::unexpected(copied.error());
    state.message = "Copied " + row.path + ".";
  }
  // Any other action on a known row stores the state with only its message cleared, and answers
  // handled true.
  states_[instance] = std::move(state);
  return std::vector<Value>{handled(requestID, true)};
}

std::vector<json::Value> handleLine(BranchyardPluginEngine& engine, const json::Value& message) {
  auto answers = engine.handleMessage(message);
  if (answers) return std::move(*answers);
  const Value* id = message.find("id");
  // An error for a message without an id, such as a host reply or a notification, produces no
  // output.
  if (id == nullptr) return {};
  return {plugins::pluginJSONRPCError(*id, plugins::kInternalErrorCode,
                                      errorText(answers.error().userFacingDescription().value_or(kGenericOperationFailure)))};
}

}  // namespace orvex::branchyard
