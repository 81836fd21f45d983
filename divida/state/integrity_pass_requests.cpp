// The integrity pass over human input requests, continuation runs and
// orchestration receipts.
#include <limits>
#include <unordered_map>

#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/state/integrity_checks.h"
#include "divida/state/integrity_pass_steps.h"
#include "divida/records/record_validators.h"
#include "divida/base/text_screen.h"
#include "divida/records/delegation/human_input_validation.h"
#include "divida/records/delegation/workflow_proposal_validation.h"

namespace orvex::divida::integrity {
namespace {

// Receipts of proposals: at most this many, and this many per parent run.
inline constexpr std::size_t kMaxProposalReceipts = 1024;
// Both bounds are checked after a pre-increment, so the 1025th proposal receipt in the document is
// the first refused, and so is the 65th receipt that names one parent run; receipts of other kinds
// never count.
inline constexpr std::size_t kMaxProposalReceiptsPerParent = 64;

// These are the session states in which a pending human input request may stand; any other state,
// Running among them, refuses a pending request.
bool sessionMayWait(RuntimeSessionState s) {
  return s == RuntimeSessionState::RequiresAction || s == RuntimeSessionState::Idle ||
         s == RuntimeSessionState::Closing || s == RuntimeSessionState::Closed || s == RuntimeSessionState::Lost;
}

// The stored digests are the ones the request's texts give. A digest that
// cannot be computed refuses the request.
bool digestsMatch(const HumanInputRequest& h) {
  // The schema digest is taken over the canonical JSON form of schemaJson and must equal the
  // stored one exactly; a missing result from the digest function counts as a mismatch.
  auto schema = canonicalJsonDigest(h.schemaJson);
  if (!schema || *schema != h.schemaDigest) return false;
  // The payload digest also covers expiresAtMs, so any change to a request's expiry needs a
  // recomputed payloadDigest, or this check refuses the request before the state rules are
  // reached.
  auto payload = humanInputRequestDigest(h.schemaJson, h.prompt, h.options, h.expiresAtMs);
  return payload && *payload == h.payloadDigest;
}

// An answered request must have been resolved before its expiry, must name the continuation run
// derived from its own id, and that run must exist, match the asker run and sit exactly one
// generation and one attempt past it; the asker run itself must be Interrupted.
Result<void> checkAnswered(const LoadLookups& l, const HumanInputRequest& h, const Run& run) {
  // The comparison is strict: expiresAtMs 5000 with resolvedAtMs 5000 is refused and 4999 is
  // accepted; an expiry with no resolution time is refused, and a request without an expiry skips
  // this rule.
  if (h.expiresAtMs && (!h.resolvedAtMs || *h.resolvedAtMs >= *h.expiresAtMs)) return violation();
  // The continuation id is a name-based UUID of the request id in kNsHumanInputContinuationRun, so
  // it can be recomputed here and any other id is refused, even one that names an existing run.
  if (!h.continuationRunId || *h.continuationRunId != nameBasedUuid(h.id, kNsHumanInputContinuationRun)) {
    return violation();
  }
  if (run.state != RunState::Interrupted) return violation();
  const Run* continuation = l.run(*h.continuationRunId);
  if (continuation == nullptr || !humanInputContinuationMatches(*continuation, run, h)) return violation();
  // At the maximum value the +1 below would wrap to zero and could match a continuation at
  // generation or attempt 0; refusing the maximum first keeps that comparison exact.
  if (run.generation == std::numeric_limits<std::uint64_t>::max() ||
      run.attempt == std::numeric_limits<std::uint32_t>::max()) {
    return violation();
  }
  // For example an asker run at generation 1, attempt 1 needs its continuation at generation 2,
  // attempt 2; 3 and 3 are refused.
  if (continuation->generation != run.generation + 1 || continuation->attempt != run.attempt + 1) return violation();
  return {};
}

// The record's own shape, its id's uniqueness, schema against options and both digests come first;
// only then are the run, task and session looked up. `position` is the request's index, and
// `pendingOfRun` is shared by every request of one pass.
Result<void> checkRequest(const LoadLookups& l, const HumanInputRequest& h, std::size_t position,
                          FirstPositions<TextPairNumber, TextPairNumberHash>& pendingOfRun) {
  if (!validateHumanInputRequest(h)) return violation();
  // A request whose id the lookup already holds at an earlier position is refused, so a repeated
  // id fails at its later copy.
  if (l.humanInputRequests.heldBefore(h.id, position)) return violation();
  if (!validateHumanInputSchema(h.schemaJson, h.options)) return violation();
  if (!digestsMatch(h)) return violation();
  const Run* run = l.run(h.runId);
  // Only a run with orchestration authority may ask; the authority's policy digest is also what
  // the request's policyDigest must equal below.
  if (run == nullptr || !run->orchestrationAuthority) return violation();
  const Task* task = l.task(run->taskId);
  if (task == nullptr) return violation();
  const RuntimeSession* session = l.runtimeSession(h.runtimeSessionId);
  // Request, run and session must agree on the run id, the run generation and the process
  // instance, so a request cannot point at a session of another run or generation.
  if (session == nullptr || run->generation != h.runGeneration) return violation();
  if (h.policyDigest != run->orchestrationAuthority->policyDigest || session->runId != run->id ||
      session->runGeneration != h.runGeneration || session->processInstanceId != h.processInstanceId) {
    return violation();
  }
  // The request may not predate either its run or its session; one millisecond before the run's
  // creation is refused.
  if (h.requestedAtMs < run->createdAtMs || h.requestedAtMs < session->createdAtMs) return violation();
  switch (h.state) {
    case HumanInputState::Pending:
      // A pending request needs its run still waiting for the user, still its task's latest run,
      // and a session in one of the waiting states.
      if (run->state != RunState::WaitingForUser || task->latestRunId != run->id || !sessionMayWait(session->state)) {
        return violation();
      }
      // The key is (run id, empty text, generation); addAndCheckEarlier reports an earlier holder
      // of the key, so each run generation has at most one pending request and the second is
      // refused.
      if (pendingOfRun.addAndCheckEarlier({h.runId, {}, h.runGeneration}, position)) return violation();
      return {};
    case HumanInputState::Answered:
      return checkAnswered(l, h, *run);
    case HumanInputState::Cancelled:
      // Cancelled as its run left the wait, however it left.
      return mayHaveLeftAWait(run->state) ? Result<void>{} : violation();
    case HumanInputState::Expired:
      // An expired request is accepted only with a TimedOut run; an expired request of an
      // Interrupted run is refused.
      return run->state == RunState::TimedOut ? Result<void>{} : violation();
  }
  // Reached only for a state value outside the listed enumerators.
  return violation();
}

// The record a receipt of `kind` names must exist, with a revision exactly
// for the kinds whose records are revisioned.
bool entityExists(const LoadLookups& l, const OrchestrationReceipt& r) {
  // `revisioned` needs entityRevision present and finds the record by id and revision; `plain`
  // needs entityRevision absent. So a Delegation receipt carrying revision 1 fails, and so does a
  // RoutineState receipt without one.
  const auto revisioned = [&](auto find) { return r.entityRevision && find(r.entityId, *r.entityRevision); };
  const auto plain = [&](auto find) { return !r.entityRevision && find(r.entityId); };
  switch (r.kind) {
    case OrchestrationReceiptKind::WorkflowAttachment:
      return revisioned([&](auto id, auto rev) { return l.workflowAttachment(id, rev) != nullptr; });
    case OrchestrationReceiptKind::WorkflowStart:
      return plain([&](auto id) { return l.workflowRun(id) != nullptr; });
    case OrchestrationReceiptKind::RoutineAttachment:
    case OrchestrationReceiptKind::RoutineCatchUp:
      return revisioned([&](auto id, auto rev) { return l.routineAttachment(id, rev) != nullptr; });
    case OrchestrationReceiptKind::RoutineState:
      return revisioned([&](auto id, auto rev) { return l.routineState(id, rev) != nullptr; });
    case OrchestrationReceiptKind::RoutineFiring:
      return plain([&](auto id) { return l.routineFiring(id) != nullptr; });
    case OrchestrationReceiptKind::Delegation:
    case OrchestrationReceiptKind::DelegationChildren:
      return plain([&](auto id) { return l.delegation(id) != nullptr; });
    case OrchestrationReceiptKind::DelegationJoin:
      return plain([&](auto id) { return l.delegationJoin(id) != nullptr; });
    case OrchestrationReceiptKind::OrchestrationHumanInput:
      return plain([&](auto id) { return l.humanInputRequest(id) != nullptr; });
    case OrchestrationReceiptKind::OrchestrationArtifact:
    case OrchestrationReceiptKind::OrchestrationCheckpoint:
      return plain([&](auto id) { return l.artifact(id) != nullptr; });
    case OrchestrationReceiptKind::WorkflowProposal:
      // checkOrchestrationReceipts checks proposal receipts on their own path and calls this only
      // for the other kinds.
      return false;
  }
  // Reached only for a kind value outside the listed enumerators.
  return false;
}

}  // namespace

// The requests are checked in document order with one shared pendingOfRun, and the first failing
// request ends the pass with its error.
Result<void> checkHumanInputRequests(const LoadLookups& l) {
  const auto& list = l.doc.humanInputRequests;
  FirstPositions<TextPairNumber, TextPairNumberHash> pendingOfRun;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto r = checkRequest(l, list[i], i, pendingOfRun); !r) return r;
  }
  return {};
}

// Counts are built before any run is checked, so a continuation id carried by no join or by
// several joins, or by several requests, is refused instead of being resolved to one of them.
Result<void> checkContinuationRuns(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  // How many joins carry each continuation id, and how many requests each id.
  std::unordered_map<std::string_view, std::size_t> joinsOfContinuation;
  joinsOfContinuation.reserve(d.delegationJoins.size());
  // The maps key on string_views into the document's own strings, which stay alive for the whole
  // call because `d` is not changed here.
  for (const auto& j : d.delegationJoins) ++joinsOfContinuation[j.continuationId];
  std::unordered_map<std::string_view, std::size_t> requestsWithId;
  requestsWithId.reserve(d.humanInputRequests.size());
  for (const auto& h : d.humanInputRequests) ++requestsWithId[h.id];
  IdPositions joinByContinuation;
  joinByContinuation.reserve(d.delegationJoins.size());
  for (std::size_t i = 0; i < d.delegationJoins.size(); ++i) {
    // Positions are looked up only after the count confirmed exactly one join for the id, which is
    // what the unchecked dereference below relies on.
    joinByContinuation.add(d.delegationJoins[i].continuationId, i);
  }

  for (const Run& run : d.runs) {
    // A run without a continuation id is no continuation and is skipped; one with an id but no
    // kind is refused.
    if (!run.continuationId) continue;
    if (!run.continuationKind) return violation();
    const std::string_view id = *run.continuationId;
    const Run* parent = nullptr;
    // Every kind other than DelegationJoin is checked as a human input continuation, against the
    // single request whose id equals the continuation id.
    if (*run.continuationKind == ContinuationKind::DelegationJoin) {
      auto count = joinsOfContinuation.find(id);
      if (count == joinsOfContinuation.end() || count->second != 1) return violation();
      const DelegationJoin& j = d.delegationJoins[*joinByContinuation.find(id)];
      // The join that a continuation run belongs to must still record its continuation as Queued.
      if (j.continuationState != ContinuationState::Queued) return violation();
      parent = l.run(j.parentRunId);
      if (parent == nullptr || !joinContinuationMatches(run, *parent, j)) return violation();
    } else {
      auto count = requestsWithId.find(id);
      if (count == requestsWithId.end() || count->second != 1) return violation();
      // The lookup is dereferenced without a null check; a count of exactly one for this id is
      // what it relies on.
      const HumanInputRequest& h = *l.humanInputRequest(id);
      parent = l.run(h.runId);
      if (parent == nullptr || !humanInputContinuationMatches(run, *parent, h)) return violation();
    }
    // Generation and attempt must both advance, by the same step: a parent at 1/1 with a
    // continuation at 3/2 is refused, while 3/3 passes here and is left to the join or request
    // match. The <= guards keep the unsigned subtractions from wrapping.
    if (run.generation <= parent->generation || run.attempt <= parent->attempt ||
        run.generation - parent->generation != run.attempt - parent->attempt) {
      return violation();
    }
  }
  return {};
}

// Every receipt needs a valid idempotency key, a lowercase hex request digest and a key no earlier
// receipt holds. Non-proposal receipts need only their named record; proposal receipts must match
// ids derived from the key, stay within the counts, and agree with their workflow run, parent run
// and approval.
Result<void> checkOrchestrationReceipts(const LoadLookups& l) {
  const StateDocument& d = l.doc;
  IdPositions keys;
  keys.reserve(d.orchestrationReceipts.size());
  std::size_t proposals = 0;
  std::unordered_map<std::string_view, std::size_t> proposalsOfParent;
  for (std::size_t i = 0; i < d.orchestrationReceipts.size(); ++i) {
    const OrchestrationReceipt& r = d.orchestrationReceipts[i];
    if (!validateIdempotencyKey(r.key) || !isLowercaseHexDigest(r.requestDigest)) return violation();
    if (keys.addAndCheckEarlier(r.key, i)) return violation();
    if (r.kind != OrchestrationReceiptKind::WorkflowProposal) {
      // A receipt of any other kind that still carries a proposal body is refused.
      if (r.workflowProposalReceipt || !entityExists(l, r)) return violation();
      continue;
    }
    if (!r.workflowProposalReceipt || !validateWorkflowProposal(*r.workflowProposalReceipt)) return violation();
    const WorkflowProposal& p = *r.workflowProposalReceipt;
    // A proposal receipt has no revision, its entityId is the proposal id, and both workflowRunId
    // and proposalId are name-based UUIDs of the receipt key in two namespaces, so changing the
    // key alone breaks both.
    if (r.entityRevision || r.entityId != p.proposalId ||
        p.workflowRunId != nameBasedUuid(r.key, kNsWorkflowProposalRun) ||
        p.proposalId != nameBasedUuid(r.key, kNsWorkflowProposalApproval)) {
      return violation();
    }
    if (++proposals > kMaxProposalReceipts) return violation();
    // The parent counts key on views into the proposals' parentRunId strings, which live as long
    // as the document.
    if (++proposalsOfParent[p.parentRunId] > kMaxProposalReceiptsPerParent) return violation();
    const WorkflowRun* w = l.workflowRun(p.workflowRunId);
    // The parent run only has to exist here; how the proposal agrees with the workflow run is left
    // to proposalMatchesWorkflowRun.
    if (w == nullptr || !proposalMatchesWorkflowRun(p, *w) || l.run(p.parentRunId) == nullptr) return violation();
    const Approval* approval = l.approval(p.proposalId);
    // With an approval present, it must hold the same proposal under the same key. Without one,
    // the workflow run may not still wait for approval; a Succeeded run, as when the proposal was
    // settled, passes.
    if (approval != nullptr) {
      if (!approval->workflowProposal || !sameWorkflowProposal(p, *approval) ||
          approval->workflowProposal->idempotencyKey != r.key) {
        return violation();
      }
    } else if (w->state == WorkflowRunState::WaitingForApproval) {
      return violation();
    }
  }
  return {};
}

}  // namespace orvex::divida::integrity
