// The runtime message table: the replies agents stream, one RuntimeMessage
// per reply with one RuntimeMessageMutation beside it at the same position
// (two parallel lists of the state, ordered by latest change: a changed
// message and its mutation record move to the end together).
//
// applyAgentMessageObservation applies one streamed chunk (create, append,
// replace, or answer a repeat of the latest change as a replay);
// compactTerminalRuntimeMessage makes room in a full table by dropping the
// least recently changed message of a finished run. A run's move to
// succeeded can also finalize a message (prepareRuntimeMessageFinalization
// and stageRuntimeMessageFinalization, used by transitionRun), so that the
// run, its task and its final message change in one commit.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/record_validators.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/records.h"
#include "divida/records/runtime/records.h"
#include "divida/runs/runtime_message_finalization.h"

namespace orvex::divida {

class StateChange;

inline constexpr std::string_view kRuntimeMessageUpdatedSummary = "runtime agent message updated";
inline constexpr std::string_view kRuntimeMessageCompactedSummary = "terminal runtime message compacted";

// One agent_message chunk as the observation pump hands it over; the texts
// are borrowed for the call.
struct AgentMessageObservation {
  std::string_view runtimeSessionId;
  std::string_view runId;
  std::uint64_t runGeneration = 0;
  std::string_view runtimeMessageId;
  std::uint64_t revisionOrOffset = 0;
  std::string_view chunk;
  std::int64_t observedAtMs = 0;
  RuntimeMessageMutationKind kind = RuntimeMessageMutationKind::Append;
};

struct AppliedAgentMessage {
  RuntimeMessage message;  // the stored message after the change
  bool replayed = false;   // a repeat of the latest change: nothing was stored
};

// Applies one chunk: stores the changed message and its mutation record,
// appends one runtime_message_changed event and commits. A repeat of the
// message's latest change (same position, kind and bytes) answers the stored
// message with replayed set and stores nothing, even for a finalized
// message or a finished run. Errors in the order checked:
// DurabilityUnavailable, CorruptStore, InvalidRuntimeMessage,
// RuntimeIntentMissing, UnknownRun, RuntimeSessionMismatch,
// RuntimeMessageReplayConflict, CorruptStore, StaleRuntimeMessage,
// RuntimeMessageFinalized, RuntimeMessageMutationLimit,
// RuntimeMessageSessionLimit, RuntimeMessageNotAuthorized, StoreFull (or a
// compaction's error), RuntimeMessageTooLarge, InvalidRuntimeMessage,
// OutOfMemory, then those of emitEvent and commitState. Nothing is changed
// by a failure, except that a compaction made to admit a new message stays
// committed; a failed commit leaves the change in memory.
Result<AppliedAgentMessage> applyAgentMessageObservation(DurableState& state, const AgentMessageObservation& obs);

// When the table is full, removes its least recently changed message whose
// run is finished, with its own event and commit. Returns how many messages
// were removed (0 or 1). CorruptStore for lists of different lengths or a
// message whose run is missing or of another generation; StoreFull for a
// table over its bound; the errors of emitEvent and commitState.
Result<std::size_t> compactTerminalRuntimeMessage(DurableState& state, std::int64_t nowMs);

// The fingerprint of one change (the chunk under its kind), and of a
// message's text; 64 lowercase hex digits each.
std::string runtimeMessagePayloadDigest(RuntimeMessageMutationKind kind, std::string_view chunk);
std::string runtimeMessageTextDigest(std::string_view text);

// The records a finalization will store, made before anything is stored.
struct PreparedFinalization {
  std::optional<std::size_t> sessionAt;  // the runtime session replaced by `session`
  std::optional<RuntimeSession> session;
  std::optional<std::size_t> messageAt;  // the message replaced by `message`; absent: appended
  std::optional<RuntimeMessage> message;
  std::optional<RuntimeMessageMutation> mutation;  // set for an appended message only
};

// Checks a finalization for run `run` (of generation `generation`, moving
// to succeeded at `nowMs`) and builds its records, storing nothing; only a
// compaction made to admit a terminal response is committed on the way.
// latest_agent_message: RuntimeIntentMissing, RuntimeMessageNotAuthorized,
// InvalidRuntimeSession, CorruptStore, InvalidRuntimeMessageFinalization.
// terminal_response: CorruptStore, InvalidRuntimeMessage,
// RuntimeMessageReplayConflict, RuntimeMessageNotAuthorized (a session of
// another run, or an unknown session other than the run's terminal
// session), RuntimeMessageSessionLimit, StoreFull (or a compaction's error),
// RuntimeMessageMutationLimit. Both: OutOfMemory.
Result<PreparedFinalization> prepareRuntimeMessageFinalization(DurableState& state, const Run& run,
                                                               std::uint64_t generation, std::int64_t nowMs,
                                                               const RuntimeMessageFinalization& finalization);

// Stages what prepareRuntimeMessageFinalization built, its records as
// changes of the change's current event (session first, then message).
void stageRuntimeMessageFinalization(StateChange& change, PreparedFinalization prepared);

}  // namespace orvex::divida
