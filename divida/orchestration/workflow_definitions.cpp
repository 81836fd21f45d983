/*
 * Checks, stores and lists workflow definition revisions. The stored-definition check adds a
 * unique-step-id rule on top of the graph check. Storing answers early for an equal or clashing
 * stored revision; otherwise it stages the revision and its event on one state change and installs
 * it. Listing writes the newest window of definitions and of runs through one shared helper.
 */
#include "divida/orchestration/workflow_definitions.h"

#include <algorithm>
#include <span>

#include "common/records/record_writer.h"
#include "divida/records/record_validators.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

template <typename R>
void writeNewest(json::Writer& w, std::string_view key, const std::vector<R>& records) {
  // Capping count at the list size keeps the subspan start from underflowing: with 300 records and
  // a window of 250 it starts at index 50, and with 10 records it starts at 0 and writes all ten.
  const std::size_t count = std::min(records.size(), kWorkflowListWindow);
  w.key(key);
  w.beginArray();
  for (const R& record : std::span<const R>(records).subspan(records.size() - count)) {
    records::writeRecord(w, record, records::AbsentKeys::Omitted);
  }
  w.endArray();
}

}  // namespace

Result<void> validateStoredWorkflowDefinition(const WorkflowDefinition& definition) {
  if (auto r = validateWorkflowDefinition(definition); !r) return r;
  const auto& steps = definition.steps;
  // For step i the search covers only steps 0..i-1, so the first step whose id appeared earlier
  // fails the definition with InvalidWorkflow.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    const auto earlier = steps.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find_if(steps.begin(), earlier, [&](const WorkflowStep& s) { return s.id == steps[i].id; }) != earlier) {
      return fail(Error::InvalidWorkflow);
    }
  }
  return {};
}

Result<void> applyWorkflowDefinition(DurableState& state, const WorkflowDefinition& definition) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    // Equal records have equal canonical texts (every field is written, in
    // one order), so comparing the records is comparing their digests.
    if (const WorkflowDefinition* stored = findRecord<WorkflowDefinition>(state, definition.id, definition.revision)) {
      // An equal stored revision succeeds before the capacity check, so a repeat still succeeds
      // when the store is full.
      if (*stored == definition) return {};
      return fail(Error::WorkflowRevisionConflict);
    }
    if (state.workflowDefinitions.size() >= kMaxWorkflowDefinitions) return fail(Error::StoreFull);

    EventInput& input = change.event(EventKind::WorkflowDefinitionChanged, kWorkflowDefinitionAddedSummary,
                                     definition.updatedAtMs);
    input.correlationId = definition.id;
    input.changes.push_back(EventChange{definition});
    // The event is opened before the record is appended, and the result of install is the answer,
    // so a commit error reaches the caller.
    change.append(state.workflowDefinitions, definition);
    return change.install();
  });
}

void writeWorkflowListResult(json::Writer& w, const StateSections& state) {
  w.beginObject();
  writeNewest(w, "definitions", state.workflowDefinitions);
  writeNewest(w, "runs", state.workflowRuns);
  w.endObject();
}

}  // namespace orvex::divida
