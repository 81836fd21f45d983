// The life of a delegation after it was made: a requested change of state
// (transitionDelegation, which also judges the delegation's join again and
// announces both in one event), the deadline sweep, the state a delegation
// takes from the latest runs of its child tasks, the pass that brings every
// open delegation in line with its children, and the cancellation that a
// run's end carries down to what it waits on and what it delegated.
//
// A delegation only moves forward (offered, queued, running, then one of
// the terminal states); a terminal one never changes again.
//
// Each change is made through changeState: within an open change (a
// request, a step of the service tick) it is a part of it, otherwise it is
// committed on its own. The sweeps skip a delegation they cannot take and
// go on; only DurabilityUnavailable and OutOfMemory end them.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/delegation/join_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

// What a changed delegation's event says, by its new state.
std::string_view delegationChangeSummary(DelegationState state);

// A transition that a request asked for under an idempotency key: the
// receipt it leaves (kind "delegation").
struct DelegationReceiptRequest {
  std::string idempotencyKey;
  std::string requestDigest;
};

struct DelegationTransition {
  Delegation delegation;
  std::optional<DelegationJoin> join;
  std::optional<Run> parentRun;
  bool changed = false;  // false: the delegation already had the state
};

// Moves delegation `id` to `target` at `nowMs`: InvalidDelegation (not a
// canonical id), UnknownDelegation, DelegationTerminalImmutable (it has
// ended), InvalidDelegationTransition (a step back), StoreFull (no room
// for the receipt), then the join re-evaluation's errors. A delegation
// already in `target` changes nothing, and only leaves the receipt.
Result<DelegationTransition> transitionDelegation(DurableState& state, std::string_view id, DelegationState target,
                                                  std::int64_t nowMs,
                                                  const std::optional<DelegationReceiptRequest>& receipt);

struct DelegationPassCount {
  std::uint64_t changes = 0;  // delegations moved, each with its event
  std::uint64_t skipped = 0;  // delegations left for a later pass
};

// Open delegations at or past their own deadline, then the open members of
// pending joins at or past the join's, become expired.
Result<DelegationPassCount> sweepDelegationDeadlines(DurableState& state, std::int64_t nowMs);

// The state the latest runs of `childTaskIds` give a delegation: completed
// when all succeeded; once all ended, cancelled when all were cancelled and
// failed otherwise; else running when one has started and queued when none
// has. InvalidDelegationChildren (no child), UnknownTask, UnknownRun.
Result<DelegationState> deriveDelegationState(const DurableState& state, std::span<const std::string> childTaskIds);

// Every open delegation with children moved to the state its children give
// it (a running one never back to queued).
Result<DelegationPassCount> reconcileDelegationStates(DurableState& state, std::int64_t nowMs);

// Cancels task `taskId`'s latest run and what hangs below it, in one
// change: a run that never started (or waits on delegations) ends at once
// with its task, any other becomes cancelling; its pending human input
// request or delegation join is settled; its open delegations that go with
// it are cancelled. Answers the run after the change.
Result<Run> cascadeRunCancellation(DurableState& state, std::string_view taskId, std::int64_t nowMs);

}  // namespace orvex::divida
