// The handlers of one hook event of each supported agent. From the event
// object and the event name they extract the session from the agent's
// transcript, take the git baseline ("user-prompt") or write the diff
// ("stop"), store the summary record, and set the tab's summary and status.
// They never fail towards the caller and print nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace orvex::hook {

// What the handlers reach outside themselves; the program uses the real
// store folder, git time limit and terminal, tests may swap any of them.
struct HookEnvironment {
  std::function<std::optional<std::string>()> storeDirectory;
  std::function<std::optional<std::string>()> parentSessionKey;  // ORVEX_PARENT_SESSION_KEY
  std::function<std::int64_t()> nowSeconds;
  std::function<void(std::string_view status, std::string_view activity, std::string_view sessionId,
                     std::string_view runState)>
      tabStatus;
  std::function<void(const std::optional<std::string>& summary, std::string_view sessionId)> tabSummary;
  std::int64_t gitTimeLimitMs = 0;
};

HookEnvironment processHookEnvironment();

void handleClaudeHook(const json::Value& event, std::string_view eventName, const HookEnvironment& env);
void handleCodexHook(const json::Value& event, std::string_view eventName, const HookEnvironment& env);
void handleQuestionToolEvent(std::string_view eventName, const json::Value& event, std::string_view sessionId,
                             std::string_view toolName, const HookEnvironment& env);

}  // namespace orvex::hook
