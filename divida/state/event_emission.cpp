#include "divida/state/event_emission.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/records/record_writer.h"
#include "divida/state/load_checks.h"
#include "divida/records/event_materialize.h"

namespace orvex::divida {
namespace {

// How many of the oldest events a full log drops: half the bound, and at
// least one so that a tiny bound still makes room.
std::size_t compactionDrop(std::uint64_t bound) {
  const std::uint64_t half = bound / 2;
  return static_cast<std::size_t>(half == 0 ? 1 : half);
}

// The bytes an event takes in the document's event list: its JSON and the
// comma before the next.
std::uint64_t listedBytes(std::size_t jsonBytes) { return jsonBytes + 1; }

// Brings the tally in line with the log. A change taken back removes its
// events from the log's end, so only their entries go; a log loaded, reset
// or replaced otherwise is counted again (once after start-up, about as
// long as one commit of the log).
void matchEventTally(EventLogBytes& tally, const std::vector<Event>& events) {
  const std::size_t n = events.size();
  if (n > 0 && tally.entries.size() >= n && tally.entries.front().sequence == events.front().sequence &&
      tally.entries[n - 1].sequence == events.back().sequence) {
    while (tally.entries.size() > n) {
      tally.total -= tally.entries.back().bytes;
      tally.entries.pop_back();
    }
    return;
  }
  tally.entries.clear();
  tally.total = 0;
  tally.entries.reserve(n);
  for (const Event& event : events) {
    const std::uint64_t bytes = listedBytes(records::toJson(event).size());
    tally.entries.push_back({event.sequence, bytes});
    tally.total += bytes;
  }
}

// How many of the oldest events to drop before appending one of
// `newBytes`: half the count bound when the log holds that many; and when
// the log with the new event would pass the byte bound, as many as leave
// it, new event included, within half that bound. Halving keeps drops
// rare: the log is rebuilt once per half a bound of appends.
std::size_t eventsToDrop(const DurableState& state, std::uint64_t newBytes) {
  const EventLogBytes& tally = state.eventBytes;
  std::size_t drop = 0;
  if (state.events.size() >= state.eventRetentionBound) {
    drop = std::min(compactionDrop(state.eventRetentionBound), state.events.size());
  }
  if (tally.total + newBytes > state.eventByteBound) {
    const std::uint64_t target = state.eventByteBound / 2;
    std::uint64_t kept = tally.total;
    std::size_t i = 0;
    for (; i < tally.entries.size() && kept + newBytes > target; ++i) kept -= tally.entries[i].bytes;
    drop = std::max(drop, i);
  }
  return drop;
}

}  // namespace

Event buildEvent(const DurableState& state, const EventInput& input) {
  Event event;
  event.sequence = state.nextEventSequence;
  event.runId = input.runId.value_or(std::string(kNilUuid));
  event.kind = input.kind;
  event.createdAtMs = input.createdAtMs;
  event.summary = input.summary;
  event.schemaVersion = kEventSchemaVersion;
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
  if (state.nextEventSequence == kMax || state.snapshotVersion == kMax) return fail(Error::StoreFull);
  Event event = buildEvent(state, input);
  if (auto valid = validateEventRecord(event); !valid) return fail(valid.error());
  std::size_t jsonBytes = 0;
  auto stored = materializeEventJson(event, &jsonBytes);
  if (!stored) return fail(stored.error());

  EventLogBytes& tally = state.eventBytes;
  matchEventTally(tally, state.events);
  const EventLogBytes::Entry entry{stored->sequence, listedBytes(jsonBytes)};
  const std::size_t drop = eventsToDrop(state, entry.bytes);
  tally.entries.reserve(tally.entries.size() + 1);
  if (drop == 0) {
    state.events.push_back(std::move(*stored));
  } else {
    // Build the shortened log aside so that a failure leaves the old one.
    std::vector<Event> kept;
    kept.reserve(state.events.size() - drop + 1);
    for (std::size_t i = drop; i < state.events.size(); ++i) kept.push_back(std::move(state.events[i]));
    kept.push_back(std::move(*stored));
    state.events = std::move(kept);
    for (std::size_t i = 0; i < drop; ++i) tally.total -= tally.entries[i].bytes;
    tally.entries.erase(tally.entries.begin(), tally.entries.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  tally.entries.push_back(entry);
  tally.total += entry.bytes;
  ++state.nextEventSequence;
  return {};
}

}  // namespace orvex::divida
