// Delegation joins after a member changed: the join that holds a
// delegation, evaluated again over its members as they now stand. Members
// past the join's or their own deadline expire first; a join that settles
// records its members, its summary and what its continuation needs; a join
// satisfied while members are still open cancels those that are to be
// cancelled with it; a join that can no longer be satisfied fails its
// waiting parent run and task.
//
// The changes are installed onto the caller's open change and listed in
// the caller's change list, which then goes into the caller's one event;
// the caller's change takes them all back if it fails.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/delegation/join_evaluation.h"
#include "divida/records/event_records.h"
#include "divida/state/durable_state.h"
#include "divida/state/state_change.h"

namespace orvex::divida {

// One event of a delegation change carries at most this many records.
inline constexpr std::size_t kMaxDelegationChanges = 69;
inline constexpr std::string_view kJoinImpossibleSummary = "delegation join became impossible";

using ChangeList = std::vector<EventChange>;

bool isOpenDelegation(DelegationState state);

// The position of the first join, in stored order, whose members include
// `delegationId`.
std::optional<std::size_t> findJoinContainingDelegation(const StateSections& state, std::string_view delegationId);

// Sets what follows from the join's outcome: the continuation (pending for
// a satisfied join when `continuationWanted`, delivered when not; not
// required for every other outcome), no continuation run, and the summary
// (none while pending). The summary's errors.
Result<void> applyJoinOutcome(const DurableState& state, DelegationJoin& join, bool continuationWanted);

// The join as it now stands and a copy of its parent run.
struct JoinStanding {
  DelegationJoin join;
  Run parentRun;
};

// Records `record` at `at` of `list` now, in the open change, and lists it.
template <class Record>
Result<void> storeListed(StateChange& change, std::vector<Record>& list, std::size_t at, Record record,
                         ChangeList& changes) {
  changes.push_back(EventChange{record});
  change.replace(list, at, std::move(record));
  return change.apply();
}

// Fails the run at `runAt` and its task because the join it waited on can
// no longer be satisfied, and lists both (task first). CorruptStore
// without the task; StoreFull when the change list would pass its bound.
Result<void> failParentOfImpossibleJoin(StateChange& change, DurableState& state, std::size_t runAt,
                                        std::int64_t nowMs, ChangeList& changes);

// The members at `memberAt` (positions in the delegations) whose own
// deadline or `joinDeadline`, the earlier of the two, is at or before
// `nowMs` and that are still open become expired, listed in `changes`.
Result<void> expirePastDeadline(StateChange& change, DurableState& state, std::span<const std::size_t> memberAt,
                                std::optional<std::int64_t> joinDeadline, std::int64_t nowMs, ChangeList& changes);

// The members at `memberAt` as the evaluation sees them, with the join's
// terminal and successful lists set from them.
std::vector<JoinMember> evaluatedMembers(const StateSections& state, std::span<const std::size_t> memberAt,
                                         DelegationJoin& join);

// A join satisfied while members are still open: those that go with the
// join (cancellation policy "cancel") are cancelled, listed in `changes`.
Result<void> cancelOpenMembers(StateChange& change, DurableState& state, std::span<const std::size_t> memberAt,
                               std::int64_t nowMs, ChangeList& changes);

// Evaluates again the join holding `delegationId` (nothing when none does),
// installing its consequences onto `change` and listing them in `changes`.
// A settled join is answered as it stands. CorruptStore (a second join
// holding the delegation, a missing member, parent run or task), StoreFull
// (the change list would pass its bound), the evaluation's and the
// summary's errors.
Result<std::optional<JoinStanding>> reevaluateDelegationJoin(StateChange& change, DurableState& state,
                                                             std::string_view delegationId, std::int64_t nowMs,
                                                             ChangeList& changes);

}  // namespace orvex::divida
