/*
 * Carries out delegation.bind_children and delegation.cancel, each inside one state change that
 * installs only after every step has succeeded. Both screen the request, then look for a receipt
 * under the idempotency key and answer a match through standingOf. Binding checks every task and
 * run pair against the delegation, its parent run and the other delegations. It then derives the
 * delegation's state from the child tasks, stores it with a receipt, and re-evaluates its join
 * before recording one event. Cancelling hands the move and its receipt to transitionDelegation.
 */
#include "divida/delegation/delegation_control.h"

#include <algorithm>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/text_screen.h"
#include "divida/delegation/delegation_lifecycle.h"
#include "divida/delegation/join_reevaluation.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"
#include "divida/usage/credential_binding_methods.h"

namespace orvex::divida {
namespace {

// Produces the SHA-256 hex of the params' compact text, with absent keys left out. Every field in
// the table counts, so a repeat must match field for field.
template <records::Record P>
std::string paramsDigest(const P& params) {
  std::string text;
  json::Writer w(text);
  records::writeRecord(w, params, records::AbsentKeys::Omitted);
  return sha256Hex(text);
}

// Canonical ids, none listed twice.
bool distinctIds(const std::vector<std::string>& ids) {
  // An empty list passes, and the caller's size checks decide whether empty is allowed. The
  // duplicate search covers only earlier ids: {x, y, y} fails at i = 2.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isUuid(ids[i])) return false;
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
        ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A delegation as stored now, with the first join holding it and its
// parent run: what a repeat, or a request that changed nothing, answers.
DelegationChangeResult standingOf(const DurableState& state, const Delegation& delegation) {
  // The answer is always marked replayed. The join and the parent run stay empty when none is
  // found, rather than failing.
  DelegationChangeResult result{delegation, std::nullopt, std::nullopt, true};
  if (const auto at = findJoinContainingDelegation(state, delegation.id)) result.join = state.delegationJoins[*at];
  if (const auto at = findIndex<Run>(state, delegation.parentRunId)) result.parentRun = state.runs[*at];
  return result;
}

// A pair belongs to the delegation only when the run is the task's latest run and has the
// delegation's parent run as its parent. A task whose latest run is R2, named with R1, is a
// mismatch.
Result<void> checkChildPair(const DurableState& state, const Delegation& delegation, std::string_view taskId,
                            std::string_view runId) {
  const auto taskAt = findIndex<Task>(state, taskId);
  if (!taskAt) return fail(Error::UnknownTask);
  const auto runAt = findIndex<Run>(state, runId);
  if (!runAt) return fail(Error::UnknownRun);
  const Run& run = state.runs[*runAt];
  if (run.taskId != taskId || state.tasks[*taskAt].latestRunId != runId || run.parentRunId != delegation.parentRunId) {
    return fail(Error::DelegationChildMismatch);
  }
  // Every other delegation is scanned whatever its state, so a task or run bound anywhere else is
  // refused.
  for (const Delegation& other : state.delegations) {
    if (other.id == delegation.id) continue;
    if (lists(other.childTaskIds, taskId) || lists(other.childRunIds, runId)) {
      return fail(Error::DelegationChildSetConflict);
    }
  }
  // A run without a binding id is refused, and a binding id that names no binding is a corrupt
  // store.
  if (!run.credentialBindingId) return fail(Error::MissingCredentialBinding);
  const CredentialBinding* binding = findRecord<CredentialBinding>(state, *run.credentialBindingId);
  if (binding == nullptr) return fail(Error::CorruptStore);
  return checkDelegationCredential(state, *binding, delegation);
}

}  // namespace

std::string delegationBindChildrenDigest(const DelegationBindChildrenParams& params) { return paramsDigest(params); }
std::string delegationCancelDigest(const DelegationCancelParams& params) { return paramsDigest(params); }

Result<DelegationChangeResult> bindDelegationChildren(DurableState& state, const DelegationBindChildrenParams& params,
                                                      std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<DelegationChangeResult> {
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    // Task i pairs with run i, so the lists must be equally long: 1 to 64 tasks, each list
    // canonical and free of repeats.
    if (!isUuid(params.delegationId) || params.childTaskIds.empty() ||
        params.childTaskIds.size() > kMaxBoundChildren || params.childRunIds.size() != params.childTaskIds.size() ||
        !distinctIds(params.childTaskIds) || !distinctIds(params.childRunIds)) {
      return fail(Error::InvalidDelegationChildren);
    }
    const std::string digest = delegationBindChildrenDigest(params);
    // Unlike cancel, the receipt here must also name this delegation, so the same key used on
    // another delegation is a conflict.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::DelegationChildren || receipt->entityId != params.delegationId ||
          receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const Delegation* stored = findRecord<Delegation>(state, params.delegationId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return standingOf(state, *stored);
    }
    const auto at = findIndex<Delegation>(state, params.delegationId);
    if (!at) return fail(Error::UnknownDelegation);
    // Held by value, so the stored values stay at hand after the slot is replaced below.
    const Delegation current = state.delegations[*at];
    // Computed once, since at most one receipt is added whichever branch runs.
    const bool roomForReceipt = state.orchestrationReceipts.size() < kMaxOrchestrationReceipts;
    // Children bind once. Matching lists, order included, record a receipt under the new key and
    // answer the unchanged delegation as replayed. Bound {t1, t2} against a request for {t2, t1}
    // is a conflict.
    if (!current.childTaskIds.empty() || !current.childRunIds.empty()) {
      if (current.childTaskIds != params.childTaskIds || current.childRunIds != params.childRunIds) {
        return fail(Error::DelegationChildSetConflict);
      }
      if (!roomForReceipt) return fail(Error::StoreFull);
      if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey,
                                              OrchestrationReceiptKind::DelegationChildren, current.id, std::nullopt,
                                              digest);
          !r) {
        return fail(r.error());
      }
      if (auto r = change.install(); !r) return fail(r.error());
      return standingOf(state, current);
    }
    // This check comes after the already-bound branch, so a terminal delegation still answers a
    // repeat of its own children.
    if (!isOpenDelegation(current.state)) return fail(Error::DelegationTerminalImmutable);
    if (!roomForReceipt) return fail(Error::StoreFull);
    // Every pair is checked before anything is stored, so one bad pair adds nothing to the change.
    for (std::size_t i = 0; i < params.childTaskIds.size(); ++i) {
      if (auto r = checkChildPair(state, current, params.childTaskIds[i], params.childRunIds[i]); !r) {
        return fail(r.error());
      }
    }
    // The new state comes from the child tasks, so it may already be terminal when the delegation
    // is bound.
    auto derived = deriveDelegationState(state, params.childTaskIds);
    if (!derived) return fail(derived.error());

    Delegation next = current;
    next.childTaskIds = params.childTaskIds;
    next.childRunIds = params.childRunIds;
    next.state = *derived;
    // Completion never precedes creation: created at 1000 and bound at 900 gives 1000.
    if (!isOpenDelegation(next.state)) next.completedAtMs = std::max(nowMs, next.createdAtMs);
    ChangeList changes;
    if (auto r = storeListed(change, state.delegations, *at, next, changes); !r) return fail(r.error());
    if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::DelegationChildren,
                                            next.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    // Re-evaluation returns a value only when the delegation belongs to a join. The event is then
    // a join change carrying the parent run's resulting state, and the answer includes the join
    // and the run.
    auto standing = reevaluateDelegationJoin(change, state, next.id, nowMs, changes);
    if (!standing) return fail(standing.error());
    const bool joined = standing->has_value();
    EventInput& event = change.event(joined ? EventKind::DelegationJoinChanged : EventKind::DelegationChanged,
                                     kChildSetBoundSummary, nowMs);
    event.runId = next.parentRunId;
    event.taskId = next.parentTaskId;
    event.roomId = next.sourceRoomId;
    event.threadId = next.sourceThreadId;
    event.delegationId = next.id;
    event.correlationId = next.id;
    event.causationId = next.parentRunId;
    if (joined) event.state = (*standing)->parentRun.state;
    event.changes = std::move(changes);
    if (auto r = change.install(); !r) return fail(r.error());
    // The delegation is read back from state after install, and replayed is false for a fresh
    // bind.
    DelegationChangeResult result{state.delegations[*at], std::nullopt, std::nullopt, false};
    if (joined) {
      result.join = std::move((*standing)->join);
      result.parentRun = std::move((*standing)->parentRun);
    }
    return result;
  });
}

Result<DelegationChangeResult> cancelDelegation(DurableState& state, const DelegationCancelParams& params,
                                                std::int64_t nowMs) {
  // The change handle goes unused here; transitionDelegation makes the move and writes its receipt
  // from the request passed to it.
  return changeState(state, [&](StateChange&) -> Result<DelegationChangeResult> {
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    // The reason must be 1 to 4096 bytes long with no credential marker; beyond these checks it
    // only enters the digest.
    if (!isUuid(params.delegationId) || params.reason.empty() || params.reason.size() > kMaxCancellationReasonBytes ||
        hasCredentialMarker(params.reason)) {
      return fail(Error::InvalidDelegationCancellation);
    }
    const std::string digest = delegationCancelDigest(params);
    // Only the kind and the digest are compared; the receipt's own entity names the delegation
    // that is answered.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::Delegation || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const Delegation* stored = findRecord<Delegation>(state, receipt->entityId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return standingOf(state, *stored);
    }
    auto moved = transitionDelegation(state, params.delegationId, DelegationState::Cancelled, nowMs,
                                      DelegationReceiptRequest{params.idempotencyKey, digest});
    if (!moved) return fail(moved.error());
    // A transition that changed nothing is answered through standingOf, so it reads as replayed.
    if (!moved->changed) return standingOf(state, moved->delegation);
    return DelegationChangeResult{std::move(moved->delegation), std::move(moved->join), std::move(moved->parentRun),
                                  false};
  });
}

// Keys come out in a fixed order, and the optional join and parent run are written only when
// present.
void writeDelegationChangeResult(json::Writer& w, const DelegationChangeResult& result) {
  w.beginObject();
  w.key("delegation");
  records::writeRecord(w, result.delegation, records::AbsentKeys::Omitted);
  if (result.join) {
    w.key("join");
    records::writeRecord(w, *result.join, records::AbsentKeys::Omitted);
  }
  if (result.parentRun) {
    w.key("parent_run");
    records::writeRecord(w, *result.parentRun, records::AbsentKeys::Omitted);
  }
  w.key("replayed");
  w.boolean(result.replayed);
  w.endObject();
}

}  // namespace orvex::divida
