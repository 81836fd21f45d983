/*
 * Maps each RPC method name to the capability family that governs it, and answers whether a method
 * is enabled for a given set of capabilities. lookupMethod scans the table for an exact name and
 * returns the family; isMethodEnabled combines that lookup with a list of enabled families held as
 * bytes. A method missing from the table has no family and is disabled whatever capabilities are
 * granted.
 */
#include "divida/api/method_table.h"

#include <algorithm>

namespace orvex::divida {

using enum CapabilityKind;

// Lookup is a linear scan that stops at the first match, so table order does not change results,
// but a later duplicate name would never be found. human_input.resolve sits under Approvals and is
// enabled together with the approval methods.
const std::array<MethodEntry, kMethodCount> kMethodTable = {{
    {"status.get", Policy},
    {"snapshot.get", Snapshots},
    {"task.submit", Tasks},
    {"task.get", Tasks},
    {"task.list", Tasks},
    {"task.cancel", Tasks},
    {"task.retry", Tasks},
    {"run.get", Runs},
    {"run.list", Runs},
    {"run.reattach", Runs},
    {"run.complete", Runs},
    {"events.list", Events},
    {"events.subscribe", EventStream},
    {"events.unsubscribe", EventStream},
    {"approval.get", Approvals},
    {"approval.list", Approvals},
    {"approval.resolve", Approvals},
    {"human_input.resolve", Approvals},
    {"artifact.list", Artifacts},
    {"artifact.inspect", Artifacts},
    {"trigger.apply", Triggers},
    {"trigger.list", Triggers},
    {"handoff.submit", Handoffs},
    {"handoff.resolve", Handoffs},
    {"crew.apply", Crews},
    {"crew.list", Crews},
    {"workflow.apply", Workflows},
    {"workflow.list", Workflows},
    {"workflow.start", Workflows},
    {"workflow_attachment.apply", Workflows},
    {"workflow_attachment.list", Workflows},
    {"routine_attachment.apply", Routines},
    {"routine.enable", Routines},
    {"routine.disable", Routines},
    {"routine.observe", Routines},
    {"routine.catch_up", Routines},
    {"routine.list", Routines},
    {"delegation.submit", Delegations},
    {"delegation.get", Delegations},
    {"delegation.list", Delegations},
    {"delegation.await", Delegations},
    {"delegation.bind_children", Delegations},
    {"delegation.cancel", Delegations},
    {"credential_binding.apply", RuntimeAdapters},
    {"credential_binding.list", RuntimeAdapters},
    {"usage.report", RuntimeAdapters},
    {"usage.query", RuntimeAdapters},
    {"runtime.capabilities", RuntimeAdapters},
    {"runtime.session.list", RuntimeAdapters},
    {"runtime.acp.start", RuntimeAdapters},
    {"runtime.acp.close", RuntimeAdapters},
    {"runtime.remote.bind", RuntimeAdapters},
    {"runtime.remote.attach", RuntimeAdapters},
    {"runtime.remote.observe", RuntimeAdapters},
    {"runtime.remote.lost", RuntimeAdapters},
    {"runtime.remote.close", RuntimeAdapters},
    {"runtime.remote.approval.begin", RuntimeAdapters},
    {"runtime.remote.approval.report", RuntimeAdapters},
    {"runtime.execution.subscribe", RuntimeAdapters},
    {"runtime.execution.unsubscribe", RuntimeAdapters},
    {"runtime.execution.trace.subscribe", RuntimeAdapters},
    {"runtime.execution.trace.unsubscribe", RuntimeAdapters},
    {"runtime.execution.start", RuntimeAdapters},
    {"runtime.execution.permission.resolve", RuntimeAdapters},
    {"runtime.execution.cancel", RuntimeAdapters},
    {"runtime.execution.close", RuntimeAdapters},
    {"runtime.diagnostics.list", RuntimeAdapters},
    {"runtime.orchestration.manifest", RuntimeAdapters},
    {"runtime.orchestration.call", RuntimeAdapters},
}};

// Exact, case-sensitive comparison over all entries: "human_input.resolve" yields Approvals, while
// "Human_input.resolve" or an unlisted name yields nullopt.
std::optional<CapabilityKind> lookupMethod(std::string_view name) {
  for (const auto& entry : kMethodTable) {
    if (entry.name == name) return entry.family;
  }
  return std::nullopt;
}

// A method is enabled only when its name is known and its family's underlying value, cast to a
// byte, appears among the capabilities; an empty span disables every method.
bool isMethodEnabled(std::span<const std::uint8_t> capabilities, std::string_view name) {
  const auto family = lookupMethod(name);
  if (!family) return false;
  return std::ranges::find(capabilities, static_cast<std::uint8_t>(*family)) != capabilities.end();
}

}  // namespace orvex::divida
