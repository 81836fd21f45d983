/*
 * Appends one event to the durable state's bounded event log. buildEvent stamps the caller's input
 * with the state's next sequence, installation id and stream epoch, and with the snapshot version
 * one past the current one. emitEvent validates and materializes that event, then either appends
 * it or, when the log already holds its retention bound, rebuilds the log without its oldest part
 * before appending. The sequence counter moves only after the log has taken the event, so a failed
 * emit leaves the next sequence unused.
 */
#include "divida/runs/event_emission.h"

#include <limits>
#include <new>
#include <utility>

#include "divida/state/load_checks.h"
#include "divida/records/event_materialize.h"

namespace orvex::divida {
namespace {

// How many of the oldest events a full log drops: half the bound, and at
// least one so that a tiny bound still makes room.
std::size_t compactionDrop(std::uint64_t bound) {
  // Bound 10 gives half 5, so 5 are dropped; bound 1 gives half 0, which becomes 1 so the log
  // still makes room.
  const std::uint64_t half = bound / 2;
  return static_cast<std::size_t>(half == 0 ? 1 : half);
}

}  // namespace

Event buildEvent(const DurableState& state, const EventInput& input) {
  Event event;
  event.sequence = state.nextEventSequence;
  // A run-less event carries the nil UUID rather than an empty run id.
  event.runId = input.runId.value_or(std::string(kNilUuid));
  event.kind = input.kind;
  event.createdAtMs = input.createdAtMs;
  event.summary = input.summary;
  event.schemaVersion = kEmittedEventSchemaVersion;
  event.sourceId = state.installationId;
  event.streamEpoch = state.streamEpoch;
  event.snapshotVersion = state.snapshotVersion + 1;
  event.occurredAtMs = input.createdAtMs;
  event.correlationId = input.correlationId;
  event.causationId = input.causationId;
  event.actor = std::string(kEventActor);
  event.roomId = input.roomId;
  event.threadId = input.threadId;
  event.taskId = input.taskId;
  event.workspaceId = input.workspaceId;
  event.state = input.state;
  event.artifactId = input.artifactId;
  event.approvalId = input.approvalId;
  event.childRunId = input.childRunId;
  event.triggerId = input.triggerId;
  event.handoffId = input.handoffId;
  event.delegationId = input.delegationId;
  event.deliveryState = input.deliveryState;
  event.changes = input.changes;
  return event;
}

Result<void> emitEvent(DurableState& state, const EventInput& input) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Refusing at the maximum keeps the increment at the end and the +1 in buildEvent from wrapping
  // to 0.
  if (state.nextEventSequence == kMax || state.snapshotVersion == kMax) return fail(Error::StoreFull);
  try {
    Event event = buildEvent(state, input);
    if (auto valid = validateEventRecord(event); !valid) return fail(valid.error());
    auto stored = materializeEventJson(event);
    if (!stored) return fail(stored.error());

    if (state.events.size() < state.eventRetentionBound) {
      state.events.push_back(std::move(*stored));
    } else {
      // Build the shortened log aside so that a failure leaves the old one.
      const std::size_t drop = std::min(compactionDrop(state.eventRetentionBound), state.events.size());
      std::vector<Event> kept;
      // The +1 is room for the new event, so its push_back cannot reallocate.
      kept.reserve(state.events.size() - drop + 1);
      for (std::size_t i = drop; i < state.events.size(); ++i) kept.push_back(std::move(state.events[i]));
      kept.push_back(std::move(*stored));
      // The old log is replaced only here, after every move succeeded.
      state.events = std::move(kept);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // Only the sequence advances here; the state's snapshot version is left as it was.
  ++state.nextEventSequence;
  return {};
}

}  // namespace orvex::divida
