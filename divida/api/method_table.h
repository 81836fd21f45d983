// The control API's methods: 69 names besides `hello`, each in one of
// fifteen capability families (kinds 0..14). A method is served only when
// its family is among the session's capabilities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvex::divida {

enum class CapabilityKind : std::uint8_t {
  Tasks,
  Runs,
  Events,
  Artifacts,
  Triggers,
  Approvals,
  Handoffs,
  Snapshots,
  Crews,
  Workflows,
  Routines,
  Delegations,
  Policy,
  EventStream,
  RuntimeAdapters,
};

inline constexpr std::array<std::string_view, 15> kCapabilityNames = {
    "tasks",    "runs",   "events",    "artifacts",   "triggers",     "approvals",    "handoffs",        "snapshots",
    "crews",    "workflows", "routines", "delegations", "policy",     "event_stream", "runtime_adapters",
};

struct MethodEntry {
  std::string_view name;
  CapabilityKind family;
};

inline constexpr std::size_t kMethodCount = 69;
extern const std::array<MethodEntry, kMethodCount> kMethodTable;

// The family of a method in the table, by exact byte comparison; nothing for
// any other name ("hello" included).
std::optional<CapabilityKind> lookupMethod(std::string_view name);

// True when the method is in the table and its family is in `capabilities`.
bool isMethodEnabled(std::span<const std::uint8_t> capabilities, std::string_view name);

}  // namespace orvex::divida
