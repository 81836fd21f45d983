/*
 * Upserts crews, triggers and handoffs in the durable state. Each apply function runs inside
 * changeState, looks up the stored index of the record's id, begins one event and fills its
 * routing fields. It then stages the record through stageUpsert and installs the change. A stored
 * record is replaced at its index, while a new one is appended, added to the event's changes and
 * subject to the section's capacity. A handoff must also keep its delivery id and may only make an
 * allowed delivery-state move.
 */
#include "divida/orchestration/client_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "divida/records/orchestration/client_record_validation.h"
#include "divida/state/event_emission.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Stages `record` in place of the stored one at `at`, or appended when there
// is none (StoreFull once `capacity` are stored), as a change of the event
// being built.
template <class Record>
Result<void> stageUpsert(StateChange& change, std::vector<Record>& list, std::optional<std::size_t> at,
                         std::size_t capacity, const Record& record) {
  if (at) {
    change.put(list, *at, record);
    return {};
  }
  // Capacity is checked only on the append path, so a full section still accepts updates to ids
  // already stored.
  if (list.size() >= capacity) return fail(Error::StoreFull);
  change.currentEvent().changes.push_back(EventChange{record});
  change.append(list, record);
  return {};
}

}  // namespace

Result<void> applyCrew(DurableState& state, const Crew& crew) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    // The index is taken before the event is begun; its presence decides between replacing and
    // appending.
    const auto at = findIndex<Crew>(state, crew.id);
    EventInput& event = change.event(EventKind::CrewChanged, kCrewUpdatedSummary, crew.updatedAtMs);
    event.correlationId = crew.id;
    if (auto r = stageUpsert(change, state.crews, at, kMaxCrews, crew); !r) return r;
    return change.install();
  });
}

Result<void> applyTrigger(DurableState& state, const Trigger& trigger) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    const auto at = findIndex<Trigger>(state, trigger.id);
    EventInput& event = change.event(EventKind::TriggerChanged, kTriggerUpdatedSummary, trigger.updatedAtMs);
    event.workspaceId = trigger.workspaceId;
    event.triggerId = trigger.id;
    event.correlationId = trigger.id;
    if (auto r = stageUpsert(change, state.triggers, at, kMaxTriggers, trigger); !r) return r;
    return change.install();
  });
}

Result<void> applyHandoff(DurableState& state, const Handoff& handoff) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    const auto at = findIndex<Handoff>(state, handoff.id);
    if (at) {
      // A handoff stays bound to the delivery it was first stored under.
      const Handoff& stored = state.handoffs[*at];
      // With value_or(""), an absent delivery id equals an empty one, so absent and empty may
      // swap, but absent against a real id fails.
      if (stored.deliveryId.value_or("") != handoff.deliveryId.value_or("") ||
          !handoffDeliveryMayMove(stored.deliveryState, handoff.deliveryState)) {
        return fail(Error::HandoffBindingMismatch);
      }
    }
    // The event is dated by the latest thing the record says happened.
    const std::int64_t atMs = handoff.acknowledgedAtMs.value_or(handoff.completedAtMs.value_or(handoff.createdAtMs));
    EventInput& event = change.event(EventKind::HandoffChanged, kHandoffUpdatedSummary, atMs);
    event.runId = handoff.parentRunId;
    event.workspaceId = handoff.sourceWorkspaceId;
    event.childRunId = handoff.childRunId;
    event.handoffId = handoff.id;
    event.deliveryState = handoff.deliveryState;
    event.correlationId = handoff.id;
    // The handoff is the correlation and its parent run the cause, so the event links the two.
    event.causationId = handoff.parentRunId;
    if (auto r = stageUpsert(change, state.handoffs, at, kMaxHandoffs, handoff); !r) return r;
    return change.install();
  });
}

}  // namespace orvex::divida
