// The one writer of runtime session records. setRuntimeSessionState takes a
// whole new version of a session, checks it (its own invariants, then that
// it may follow the stored version: identity fixed, facts once known kept,
// cursor and times never going back, the state step allowed), stores it,
// appends one event and commits. An unchanged record is a no-op.
//
// advanceRunFromRuntime moves a run along with what its agent runtime
// reports.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {

// A step to the same state is always allowed; closed and lost are final.
bool isRuntimeSessionStepAllowed(RuntimeSessionState from, RuntimeSessionState to);

// "runtime session <state>", the summary of the event of a change.
std::string_view runtimeSessionSummary(RuntimeSessionState state);

// Why `next` may not replace `stored`: RuntimeSessionConflict, or success.
Result<void> checkRuntimeSessionSuccessor(const RuntimeSession& stored, const RuntimeSession& next);

// Stores `session`; false when it equals the stored record (nothing
// written). DurabilityUnavailable, UnknownRun, StaleRunGeneration,
// InvalidRuntimeSession, RuntimeSessionConflict, StoreFull, OutOfMemory,
// then emitEvent's errors (nothing changed) and commitState's (the record
// stays in memory).
Result<bool> setRuntimeSessionState(DurableState& state, const RuntimeSession& session);

// Moves the run to `target` unless it is terminal or already there; a
// queued or admitted run passes through starting on its way to working.
Result<void> advanceRunFromRuntime(DurableState& state, std::string_view runId, std::uint64_t generation,
                                   RunState target, std::int64_t nowMs);

}  // namespace orvex::divida
