// branchyard's engine: the dispatcher of the host's messages, the panel
// snapshot handler, the panel event handler and the per-instance state they
// share (view states, last snapshots, row tables), the running creations
// per repository, and the workspaces/spawn requests waiting for the host.
//
// Thread-safety: one engine per process, used only by the request thread;
// the child processes it starts never touch it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/worktrees/desktop.h"
#include "plugins/worktrees/operations.h"
#include "plugins/worktrees/repository.h"
#include "plugins/worktrees/view_state.h"

namespace orvex::branchyard {

inline constexpr const char* kPanelName = "branchyard";
inline constexpr const char* kDefaultInstance = "default";

struct AsyncCreateOperation {
  std::string branch;
  pid_t pid = -1;  // reaped by the snapshot that notices its end
  Seconds startedAt = 0;
};

// The key of a JSON-RPC id in the pending table: "n:" and the number's
// text, "s:" and the string, "x:" and the compact JSON of anything else.
std::string requestKey(const json::Value& id);

class BranchyardPluginEngine {
 public:
  using Clock = std::function<Seconds()>;
  BranchyardPluginEngine(WorktreeRepository repository, Desktop& desktop, Clock now);
  ~BranchyardPluginEngine();
  BranchyardPluginEngine(const BranchyardPluginEngine&) = delete;
  BranchyardPluginEngine& operator=(const BranchyardPluginEngine&) = delete;

  // One message in, the messages to write out; an error is the caller's to
  // answer (-32603) when the message has an id.
  std::expected<std::vector<json::Value>, BranchyardError> handleMessage(const json::Value& message);
  json::Value panelSnapshotContent(const json::Value& params);
  std::expected<std::vector<json::Value>, BranchyardError> handlePanelEvent(const json::Value& requestID,
                                                                            const json::Value& params);

  // For tests: the state an instance holds.
  const WorktreeViewState* viewState(const std::string& instance) const;
  WorktreeRepository& repository() { return repository_; }

 private:
  struct PendingAPI {
    json::Value hostRequestID;
    std::string instance;
  };

  std::vector<json::Value> handleHostReply(const json::Value& reply);
  std::expected<void, BranchyardError> applyControl(const std::string& control, const std::string& value,
                                                    const std::string& instance, WorktreeViewState& state, bool& matched);
  std::expected<std::vector<json::Value>, BranchyardError> applyRowAction(const json::Value& requestID,
                                                                          const std::string& control,
                                                                          const std::string& instance,
                                                                          WorktreeViewState& state);
  void collectCreation(const std::string& commonDirectory, WorktreeViewState& state);

  WorktreeRepository repository_;
  Desktop& desktop_;
  Clock now_;
  std::map<std::string, WorktreeViewState> states_;
  std::map<std::string, RepositorySnapshot> snapshots_;
  std::map<std::string, std::string> focusedDirectories_;
  std::map<std::string, WorktreeRows> rowsByInstance_;
  std::map<std::string, AsyncCreateOperation> createOperations_;
  std::map<std::string, PendingAPI> pendingAPI_;
  std::int64_t nextAPIRequestID_ = 1;
};

// The line handler around the engine: a handling error becomes a -32603
// answer with the error's public text when the message has an id.
std::vector<json::Value> handleLine(BranchyardPluginEngine& engine, const json::Value& message);

}  // namespace orvex::branchyard
