// Workflow definition revisions as clients store and read them: the checks
// a definition must pass before it is stored, storing one revision (an
// identical repeat is a no-op, other content under a stored id and revision
// is refused), and the list of the newest definitions and runs.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json/writer.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

// workflow.list shows at most this many definitions and this many runs.
inline constexpr std::size_t kWorkflowListWindow = 250;

inline constexpr std::string_view kWorkflowDefinitionAddedSummary = "workflow definition revision added";

// The step graph rules (validateWorkflowDefinition, whose error is
// returned), then unique step ids (InvalidWorkflow): a run keys its step runs
// by step id, so a definition with two steps of one id could start a run
// that the next start-up refuses to load.
Result<void> validateStoredWorkflowDefinition(const WorkflowDefinition& definition);

// Stores `definition` (already checked by validateStoredWorkflowDefinition)
// as a new revision with one event, or answers success without any change
// when an equal revision is stored already. DurabilityUnavailable,
// WorkflowRevisionConflict (the id and revision are stored with other
// content), StoreFull (kMaxWorkflowDefinitions stored), the event
// validator's errors, OutOfMemory, or the commit's error (after which the
// revision stays in memory).
Result<void> applyWorkflowDefinition(DurableState& state, const WorkflowDefinition& definition);

// {"definitions":[...],"runs":[...]}: the newest kWorkflowListWindow of
// each in stored order, absent optional keys left out.
void writeWorkflowListResult(json::Writer& w, const StateSections& state);

}  // namespace orvex::divida
