// The continuation of a satisfied delegation join: the parent run that
// waited on it is interrupted and its task goes on in a new run (the next
// generation and attempt, queued) that is told the join's summary. Its id
// follows from the join's continuation id, so every daemon names it alike.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kContinuationQueuedSummary = "delegation continuation queued";

// Whether the join waits for its continuation run to be queued.
bool awaitsContinuation(const DelegationJoin& join);

// Queues the continuation of join `joinId` in one change with one event
// (task, parent run, continuation run, join); a join whose continuation is
// already queued only needs its run to exist. UnknownDelegationJoin,
// DelegationContinuationNotRequired, InvalidDelegationContinuation, StoreFull
// (the runs are full), CorruptStore (the parent run or its task is missing,
// or the task went on without it), InvalidDelegationParentState (the parent
// no longer waits on this join), DelegationContinuationIdentityConflict.
// Answers whether a run was queued.
Result<bool> queueJoinContinuation(DurableState& state, std::string_view joinId, std::int64_t nowMs);

}  // namespace orvex::divida
