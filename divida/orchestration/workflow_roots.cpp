/*
 * Picks the steps a new run starts with from a definition that passes the graph check.
 */
#include "divida/orchestration/workflow_roots.h"

#include <algorithm>

#include "divida/records/record_validators.h"

namespace orvex::divida {

Result<std::vector<std::string>> collectRootWorkflowSteps(const WorkflowDefinition& definition) {
  if (auto r = validateWorkflowDefinition(definition); !r) return fail(r.error());
  // With maximumConcurrentRuns 3 and five steps without dependencies, only the first three are
  // taken; a limit of 0 gives an empty list.
  const std::size_t limit = std::min<std::size_t>(kMaxRootWorkflowSteps, definition.maximumConcurrentRuns);
  std::vector<std::string> roots;
  for (const WorkflowStep& step : definition.steps) {
    if (roots.size() == limit) break;
    if (step.dependsOn.empty()) roots.push_back(step.id);
  }
  return roots;
}

}  // namespace orvex::divida
