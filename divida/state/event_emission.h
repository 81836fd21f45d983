// emitEvent: the one way an event enters the state's event log. Every
// change of the state validates its input, changes the state, emits one or
// more events and then commits; emission itself sends nothing to a
// subscriber (pending pushes are flushed after the request or tick).
//
// The log keeps at most the state's retention bound of events, and at most
// its byte bound of stored JSON (16 MiB). When an append finds it full by
// count, the older half is dropped at once; when the new event would take
// it past the byte bound, the oldest events are dropped until, with the new
// one, it holds at most half of that. So the log is rebuilt once per half
// a bound of appends rather than on every one; sequences are never reused.
// A subscriber whose cursor falls behind what is kept is told to resync.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/event_records.h"

namespace orvex::divida {

inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kEventActor = "divida";

// What an emitting operation hands over; absent ids stay absent.
struct EventInput {
  std::optional<std::string> runId;  // the nil id when absent
  std::int64_t createdAtMs = 0;
  std::string summary;
  std::optional<std::string> taskId;
  std::optional<std::string> workspaceId;
  std::optional<std::string> roomId;
  std::optional<std::string> threadId;
  std::optional<std::string> artifactId;
  std::optional<std::string> approvalId;
  std::optional<std::string> childRunId;
  std::optional<std::string> triggerId;
  std::optional<std::string> handoffId;
  std::optional<std::string> delegationId;
  std::optional<std::string> correlationId;
  std::optional<std::string> causationId;
  std::vector<EventChange> changes;
  EventKind kind = EventKind::StateTransition;
  std::optional<RunState> state;
  std::optional<HandoffDeliveryState> deliveryState;
};

// Appends one event built from `input`, stamped with the state's source,
// stream epoch and the snapshot version the next commit will write.
// StoreFull when the sequence or the snapshot version is exhausted; the
// event validator's error for an invalid event. On any error the log and
// the sequence are as they were; running out of memory throws, to the top
// of the change, which takes the change back.
Result<void> emitEvent(DurableState& state, const EventInput& input);

// The event emitEvent would append, before validation; for tests and for
// callers that answer with the event they emitted.
Event buildEvent(const DurableState& state, const EventInput& input);

}  // namespace orvex::divida
