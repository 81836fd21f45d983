// slotkeeper's request handling: the panel requests of the host, and the one
// request it sends the host (workspaces/spawn, to open a build's worktree)
// with the bookkeeping that answers the waiting panel event once the host
// has answered. Touched only by the serving thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/buildslots/store.h"

namespace orvex::slotkeeper {

inline constexpr const char* kPanelID = "slotkeeper";
inline constexpr const char* kLegacyInstanceID = "legacy";
inline constexpr std::int64_t kHostErrorDefaultCode = -32603;
inline constexpr const char* kHostErrorDefaultMessage = "Orvex could not open the build worktree.";

// The ticket of a row action id ("open-selected-7" gives 7).
std::optional<std::uint64_t> parseActionTicket(std::string_view actionID);

class SlotkeeperPluginEngine {
 public:
  struct PendingAPI {
    json::Value hostRequestID;
  };

  explicit SlotkeeperPluginEngine(const SlotkeeperStore& store) : store_(store) {}

  std::vector<json::Value> handleRequest(const json::Value& message, const std::string& method);
  std::vector<json::Value> handleHostResponse(const json::Value& message);

  std::size_t pendingCount() const { return pendingAPI_.size(); }

 private:
  std::vector<json::Value> panelSnapshot(const json::Value& id, const json::Value& params);
  std::vector<json::Value> handlePanelEvent(const json::Value& id, const json::Value& params);

  const SlotkeeperStore& store_;
  std::map<std::string, std::map<std::uint64_t, SlotkeeperRecord>> recordsByInstance_;
  std::map<std::string, PendingAPI> pendingAPI_;
  std::int64_t nextAPIRequestID_ = 1;
};

}  // namespace orvex::slotkeeper
