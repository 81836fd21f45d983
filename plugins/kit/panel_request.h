// The reference answers to the host's panel requests, for a plug-in whose
// panel is one read-only view of one workspace directory. A pure function of
// the request and the plug-in's three content functions; keeps no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "plugins/kit/runtime_error.h"

namespace orvex::plugins {

inline constexpr std::int64_t kUnsupportedMethodCode = -32601;
inline constexpr std::int64_t kUnknownPanelCode = -32602;
inline constexpr const char* kUnsupportedMethodMessage = "Unsupported method.";
inline constexpr const char* kUnknownPanelMessage = "Unknown panel.";

struct PanelPluginRequest {
  using Content = std::function<std::expected<json::Value, PluginFailure>(
      const std::filesystem::path& directory)>;
  using Unavailable = std::function<json::Value(const std::string& message)>;
  using PublicMessage = std::function<std::string(const PluginFailure& error)>;

  // The list of answers to one request: empty, or exactly one response.
  static std::vector<json::Value> handle(const json::Value& request, const std::string& panelID,
                                         std::size_t maximumDirectoryBytes,
                                         const std::string& noWorkspaceMessage,
                                         const Content& content, const Unavailable& unavailable,
                                         const PublicMessage& publicMessage);
};

}  // namespace orvex::plugins
