/*
 * Chooses a status badge from counts in a fixed priority order and builds the overview section.
 * The section sums gate and leaf counts over the given scopes and picks a workspace label. It then
 * places a completion bar and a metric grid under a section titled by the badge, with the badge's
 * tone and symbol.
 */
#include "plugins/progress/overview.h"

#include <set>

#include "plugins/progress/nodes.h"

namespace orvex::progress {

StatusBadge statusBadge(std::int64_t remaining, std::int64_t abandoned, bool metadataIncomplete, bool allStrict) {
  // The checks run in priority order. Diagnostics win even over abandoned gates: 3 abandoned with
  // incomplete metadata still reads "Metadata incomplete".
  if (metadataIncomplete) return {"Metadata incomplete", "warning", "questionmark.diamond"};
  if (abandoned >= 1) return {"Handoff required", "error", "exclamationmark.octagon"};
  if (allStrict && remaining == 0) return {"All gates verified", "success", "checkmark.seal"};
  if (allStrict) {
    // For example, 1 gives "1 gate remaining" and 4 gives "4 gates remaining".
    return {std::to_string(remaining) + (remaining == 1 ? " gate" : " gates") + " remaining", "warning",
            "checklist.unchecked"};
  }
  // Reached only when not every pipeline is authoritative, whatever remains.
  return {"Verification incomplete", "warning", "doc.text"};
}

StatusBadge scopeBadge(const ScopeProgress& scope) {
  // Unmet gates count as remaining, any diagnostic marks the metadata incomplete, and the scope's
  // authoritative flag stands in for allStrict.
  return statusBadge(scope.gates.unmet, scope.gates.abandoned, !scope.diagnostics.empty(), scope.authoritative);
}

json::Array gateMetrics(std::int64_t met, std::int64_t unmet, std::int64_t abandoned) {
  const std::int64_t total = met + unmet + abandoned;
  json::Array metrics;
  // The "of N gates" total includes abandoned gates.
  metrics.push_back(metric("Verified", std::to_string(met), "success", "of " + std::to_string(total) + " gates", "checkmark.circle"));
  metrics.push_back(metric("Remaining", std::to_string(unmet), unmet != 0 ? "warning" : "success",
                           unmet != 0 ? "still to do" : "nothing left", "circle"));
  // The Abandoned tile appears only for a positive count, so the grid holds two or three gate
  // tiles.
  if (abandoned > 0) {
    metrics.push_back(metric("Abandoned", std::to_string(abandoned), "error", "handoff needed", "exclamationmark.octagon"));
  }
  return metrics;
}

json::Value overviewSection(const std::vector<ScopeProgress>& scopes, const std::string& scopeMode,
                            const std::optional<CurrentWorkspace>& currentWorkspace) {
  GateTotals gates;
  LeafTotals leaves;
  std::int64_t strict = 0;
  bool metadataIncomplete = false;
  // Distinct roots give the number of workspaces shown in the label.
  std::set<std::string> roots;
  for (const ScopeProgress& scope : scopes) {
    gates.met += scope.gates.met;
    gates.unmet += scope.gates.unmet;
    gates.abandoned += scope.gates.abandoned;
    leaves.verified += scope.leaves.verified;
    leaves.inFlight += scope.leaves.inFlight;
    leaves.ready += scope.leaves.ready;
    leaves.waiting += scope.leaves.waiting;
    leaves.abandoned += scope.leaves.abandoned;
    if (scope.authoritative) ++strict;
    metadataIncomplete = metadataIncomplete || !scope.diagnostics.empty();
    roots.insert(scope.root);
  }
  const auto pipelines = static_cast<std::int64_t>(scopes.size());
  const std::int64_t gateTotal = gates.met + gates.unmet + gates.abandoned;
  const std::int64_t leafTotal = leaves.verified + leaves.inFlight + leaves.ready + leaves.waiting + leaves.abandoned;
  // allStrict holds only when every summed pipeline is authoritative. With no scopes, 0 == 0 also
  // holds.
  const StatusBadge badge = statusBadge(gates.unmet, gates.abandoned, metadataIncomplete, strict == pipelines);

  std::string label;
  // The label comes from the current workspace's name in "current" mode, otherwise from the single
  // shared root's workspace. Failing both, it is a count such as "3 workspaces".
  if (scopeMode == "current" && currentWorkspace) {
    label = currentWorkspace->name;
  } else if (!scopes.empty() && roots.size() == 1) {
    label = scopes.front().workspace;
  } else {
    label = std::to_string(static_cast<std::int64_t>(roots.size())) + " workspaces";
  }
  const std::string subtitle =
      label + std::string(kDot) + std::to_string(pipelines) + (pipelines == 1 ? " pipeline" : " pipelines");

  json::Value progress =
      progressNode("Overall completion", gates.met, gateTotal < 1 ? 1 : gateTotal,
                   verifiedSummary(gates.met, gates.unmet, gates.abandoned), badge.tone);
  json::Array metrics = gateMetrics(gates.met, gates.unmet, gates.abandoned);
  metrics.push_back(metric("Pipelines", std::to_string(pipelines), "neutral", std::to_string(strict) + " strict",
                           "list.bullet.clipboard"));
  metrics.push_back(metric("Plan leaves", std::to_string(leafTotal), "neutral", std::to_string(leaves.verified) + " verified",
                           "point.3.connected.trianglepath.dotted"));
  // The grid is built inline: the gate tiles, then Pipelines and Plan leaves.
  json::Value grid = json::Value::object(
      {{"type", json::Value::string("metricGrid")}, {"metrics", json::Value::array(std::move(metrics))}});
  // Children are the bar first, then the grid.
  return sectionNode(badge.text, subtitle, badge.systemImageName, {std::move(progress), std::move(grid)});
}

}  // namespace orvex::progress
