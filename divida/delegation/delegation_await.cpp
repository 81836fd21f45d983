/*
 * Carries out delegation.await inside one state change, which installs only after every step has
 * succeeded. The request is screened first, and a receipt under its idempotency key answers a
 * repeat. Otherwise the parent run and every listed delegation are checked before anything is
 * written. A join is then built under an id derived from the key, members past the deadline
 * expire, and the first evaluation decides the parent: pending puts the task and run to waiting,
 * impossible fails the run, and early settlement cancels still-open members. A receipt and one
 * join-changed event close the change.
 */
#include "divida/delegation/delegation_await.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/delegation/join_reevaluation.h"
#include "divida/orchestration/replayable_result.h"
#include "divida/records/delegation/join_evaluation.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The array is sized by the enum's count and indexed by the outcome's underlying value, so the
// summaries must stay in the enum's order.
constexpr std::array<std::string_view, records::enumCount<JoinOutcome>()> kCreatedSummaries{
    "delegation join waiting", "delegation join satisfied", "delegation join impossible",
    "delegation join detached", "delegation join cancelled"};

// Rejects a malformed request with one error before any lookup. The quorum count only has meaning
// under the quorum policy: with three ids, Quorum accepts 1 to 3, and any other policy refuses a
// nonzero count such as 2.
Result<void> checkShape(const DelegationAwaitParams& p) {
  const auto invalid = [] { return fail(Error::InvalidDelegationJoin); };
  if (!isUuid(p.parentRunId)) return invalid();
  if (p.parentRunGeneration == 0 || p.delegationIds.empty() || p.delegationIds.size() > kMaxJoinMembers) {
    return invalid();
  }
  if (p.joinPolicy == JoinPolicy::Quorum ? p.quorumRequired < 1 || p.quorumRequired > p.delegationIds.size()
                                         : p.quorumRequired != 0) {
    return invalid();
  }
  for (std::size_t i = 0; i < p.delegationIds.size(); ++i) {
    if (!isUuid(p.delegationIds[i])) return invalid();
    // Searches only the ids before i, so a repeat is caught at its second place: in {a, b, a}, the
    // check at i = 2 finds a at 0.
    if (std::find(p.delegationIds.begin(), p.delegationIds.begin() + static_cast<std::ptrdiff_t>(i),
                  p.delegationIds[i]) != p.delegationIds.begin() + static_cast<std::ptrdiff_t>(i)) {
      return invalid();
    }
  }
  return {};
}

// A delegation may sit in at most one join, so a second await naming it is refused.
bool listedInAnyJoin(const StateSections& state, std::string_view id) {
  return findJoinContainingDelegation(state, id).has_value();
}

}  // namespace

std::string_view joinCreatedSummary(JoinOutcome outcome) { return kCreatedSummaries[static_cast<std::size_t>(outcome)]; }

// Every field of the table enters the text, protocol version included, so a repeat under the same
// key must match field for field to be replayed.
std::string delegationAwaitDigest(const DelegationAwaitParams& params) {
  std::string text;
  json::Writer w(text);
  records::writeRecord(w, params, records::AbsentKeys::Omitted);
  return sha256Hex(text);
}

Result<DelegationAwaitResult> awaitDelegations(DurableState& state, const DelegationAwaitParams& params,
                                               std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<DelegationAwaitResult> {
    // Key and shape are checked before the receipt is consulted, so a malformed repeat is refused
    // rather than replayed.
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    if (auto r = checkShape(params); !r) return fail(r.error());
    const std::string digest = delegationAwaitDigest(params);
    // A receipt of another kind or digest under this key is a conflict. A match answers the stored
    // join as it now stands, and its outcome may have moved on since creation.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::DelegationJoin || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const DelegationJoin* stored = findRecord<DelegationJoin>(state, receipt->entityId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return DelegationAwaitResult{*stored, true};
    }
    const auto runAt = findIndex<Run>(state, params.parentRunId);
    if (!runAt) return fail(Error::UnknownRun);
    if (state.runs[*runAt].generation != params.parentRunGeneration) return fail(Error::StaleRunGeneration);
    if (state.runs[*runAt].state != RunState::Working) return fail(Error::InvalidDelegationParentState);
    // Room is checked for the one join and the one receipt this call adds, before any member is
    // touched.
    if (state.delegationJoins.size() >= kMaxDelegationJoins ||
        state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }

    // Every member is checked before any expires, so a refusal changes
    // nothing.
    std::vector<std::size_t> memberAt;
    for (const std::string& id : params.delegationIds) {
      if (listedInAnyJoin(state, id)) return fail(Error::DelegationAlreadyJoined);
      const auto at = findIndex<Delegation>(state, id);
      if (!at) return fail(Error::UnknownDelegation);
      const Delegation& d = state.delegations[*at];
      // Each member must have been started by this very parent run and generation, under the same
      // policy and quorum this await names.
      if (d.parentRunGeneration != params.parentRunGeneration || d.parentRunId != params.parentRunId) {
        return fail(Error::DelegationParentMismatch);
      }
      if (d.joinPolicy != params.joinPolicy || d.quorumRequired != params.quorumRequired) {
        return fail(Error::DelegationJoinPolicyMismatch);
      }
      // Indexes are kept in request order; expiry, evaluation and cancellation all work from them.
      memberAt.push_back(*at);
    }
    DelegationJoin join;
    // Deriving the id from the key makes it repeatable. A join that already holds this id without
    // the key's receipt is therefore a conflict, not a second record.
    join.id = nameBasedUuid(params.idempotencyKey, kNsDelegationJoin);
    join.continuationId = nameBasedUuid(join.id, kNsDelegationContinuation);
    if (findRecord<DelegationJoin>(state, join.id) != nullptr) return fail(Error::DelegationJoinIdentityConflict);

    join.parentRunGeneration = params.parentRunGeneration;
    ChangeList changes;
    // Members whose deadline has passed at nowMs expire before evaluation, so the first outcome
    // already counts them. Their changes go into the event's list.
    if (auto r = expirePastDeadline(change, state, memberAt, params.deadlineMs, nowMs, changes); !r) {
      return fail(r.error());
    }
    const std::vector<JoinMember> members = evaluatedMembers(state, memberAt, join);
    auto evaluation = evaluateDelegationJoin(params.joinPolicy, params.quorumRequired, members, std::nullopt);
    if (!evaluation) return fail(evaluation.error());

    join.parentRunId = params.parentRunId;
    join.delegationIds = params.delegationIds;
    join.policy = params.joinPolicy;
    join.quorumRequired = params.quorumRequired;
    join.deadlineMs = params.deadlineMs;
    join.outcome = evaluation->outcome;
    // Only a settled outcome gets a completion time; a pending join stays open.
    if (join.outcome != JoinOutcome::Pending) join.completedAtMs = nowMs;
    if (auto r = applyJoinOutcome(state, join, false); !r) return fail(r.error());
    changes.push_back(EventChange{join});
    // The join is appended and the change applied before members are cancelled and the parent is
    // moved.
    change.append(state.delegationJoins, join);
    if (auto r = change.apply(); !r) return fail(r.error());

    // Under early settlement, members still open are cancelled in this same change.
    if (evaluation->settleEarly) {
      if (auto r = cancelOpenMembers(change, state, memberAt, nowMs, changes); !r) return fail(r.error());
    }
    // Copies of the task and run are edited and stored back through storeListed, which records
    // each in the change list. Activity time takes the later of now and the stored time, so a
    // lagging clock never moves it back: stored 5000 with now 4000 keeps 5000.
    if (join.outcome == JoinOutcome::Pending) {
      const auto taskAt = findIndex<Task>(state, state.runs[*runAt].taskId);
      if (!taskAt) return fail(Error::CorruptStore);
      Task task = state.tasks[*taskAt];
      task.state = TaskState::Waiting;
      divida::Run run = state.runs[*runAt];
      run.state = RunState::WaitingOnDelegation;
      run.lastActivityAtMs = std::max(nowMs, run.lastActivityAtMs);
      if (auto r = storeListed(change, state.tasks, *taskAt, std::move(task), changes); !r) return fail(r.error());
      if (auto r = storeListed(change, state.runs, *runAt, std::move(run), changes); !r) return fail(r.error());
    } else if (join.outcome == JoinOutcome::Impossible) {
      if (auto r = failParentOfImpossibleJoin(change, state, *runAt, nowMs, changes); !r) return fail(r.error());
    }
    // The receipt ties the key to the join id and digest, which is what lets a repeat find the
    // join and replay it.
    if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::DelegationJoin,
                                            join.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    // The parent is read again after the updates above, so the event carries its new state. The
    // first member stands for the delegation, and the join id correlates the event.
    const divida::Run& parent = state.runs[*runAt];
    EventInput& event = change.event(EventKind::DelegationJoinChanged, joinCreatedSummary(join.outcome), nowMs);
    event.runId = parent.id;
    event.taskId = parent.taskId;
    event.state = parent.state;
    event.delegationId = params.delegationIds.front();
    event.correlationId = join.id;
    event.causationId = parent.id;
    event.changes = std::move(changes);
    if (auto r = change.install(); !r) return fail(r.error());
    return DelegationAwaitResult{std::move(join), false};
  });
}

// The join is written under the key join, beside the replayed flag.
void writeDelegationAwaitResult(json::Writer& w, const DelegationAwaitResult& result) {
  writeReplayableResult(w, "join", result.join, result.replayed);
}

}  // namespace orvex::divida
