// The root steps of a workflow definition: the steps a new workflow run
// starts with, those that depend on no other step, taken in step order and
// no more than the definition lets run at once.
//
// Pure function over the caller's definition; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_records.h"

namespace orvex::divida {

// A workflow run never starts more steps than this at once, whatever its
// definition allows.
inline constexpr std::size_t kMaxRootWorkflowSteps = 64;

// Checks the definition's step graph (validateWorkflowDefinition, whose
// error is returned) and answers the ids of its steps without dependencies,
// in step order, at most maximum_concurrent_runs and at most
// kMaxRootWorkflowSteps of them.
Result<std::vector<std::string>> collectRootWorkflowSteps(const WorkflowDefinition& definition);

}  // namespace orvex::divida
