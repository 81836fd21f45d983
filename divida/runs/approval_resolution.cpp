/*
 * Resolves approvals in the durable state. resolveApprovalRequest takes a decision on any approval
 * and checks its nonce, generation, payload and policy digests, its expiry and its run. It hands
 * workflow proposal approvals to resolveApproval, which also starts or cancels the waiting
 * workflow run and its step runs in the same change. sweepWorkflowProposalExpiry resolves pending
 * proposals whose run has stopped or whose time has passed. compactTerminalProposalApprovals
 * erases consumed proposal approvals once the table is full. Each change records an event and is
 * installed through changeState.
 */
#include "divida/runs/approval_resolution.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "divida/records/delegation/workflow_proposal_validation.h"
#include "divida/orchestration/workflow_roots.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The actor must be non-empty, no longer than kMaxApprovalActorBytes, and free of C0 control bytes
// and DEL; bytes from 0x80 upward pass.
bool isActorText(std::string_view actor) {
  if (actor.empty() || actor.size() > kMaxApprovalActorBytes) return false;
  return std::ranges::none_of(actor, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// An absent stored value never matches, whatever text is presented.
bool hasText(const std::optional<std::string>& stored, std::string_view presented) {
  return stored && *stored == presented;
}

// Expired and Pending fall through to the expired summary; resolveApproval refuses Pending before
// any summary is needed.
std::string_view proposalSummary(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Approved:
      return "workflow proposal approved";
    case ApprovalDecision::Denied:
      return "workflow proposal denied";
    case ApprovalDecision::Cancelled:
      return "workflow proposal cancelled";
    case ApprovalDecision::Expired:
    case ApprovalDecision::Pending:
      break;
  }
  return "workflow proposal expired";
}

// Used only for decisions other than Approved, which cancel the workflow run; Expired and any
// other value fall through to the expired outcome.
std::string_view terminalOutcomeFor(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Denied:
      return "approval_denied";
    case ApprovalDecision::Cancelled:
      return "approval_cancelled";
    case ApprovalDecision::Approved:
    case ApprovalDecision::Expired:
    case ApprovalDecision::Pending:
      break;
  }
  return "approval_expired";
}

// The workflow run still waits for exactly this proposal and has not begun.
bool waitsForProposal(const WorkflowRun& w, const Approval& approval) {
  // Dereferences workflowProposal, so callers pass only proposal approvals. Empty step and task
  // lists show that the workflow run has not begun.
  const WorkflowInvocation& p = *approval.workflowProposal;
  return w.state == WorkflowRunState::WaitingForApproval && w.attachmentId == p.attachmentId &&
         w.attachmentRevision == p.attachmentRevision && w.inputDigest == p.inputDigest &&
         w.invokingRunId == approval.runId && w.currentStepIds.empty() && w.taskIds.empty();
}

// The first workflow_proposal receipt naming the approval must carry the
// proposal the approval was made from.
bool hasMatchingReceipt(const DurableState& state, const Approval& approval) {
  const auto& receipts = state.orchestrationReceipts;
  // Only the first receipt for the approval is examined; a later matching receipt does not make up
  // for a first one that differs.
  const auto found = std::ranges::find_if(receipts, [&](const OrchestrationReceipt& r) {
    return r.kind == OrchestrationReceiptKind::WorkflowProposal && r.entityId == approval.id;
  });
  return found != receipts.end() && found->workflowProposalReceipt &&
         sameWorkflowProposal(*found->workflowProposalReceipt, approval);
}

}  // namespace

Result<Approval> resolveApprovalRequest(DurableState& state, const ApprovalResolveParams& params,
                                        std::string_view policyDigest, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<Approval> {
    // Pending is not a decision and cannot be resolved to.
    if (params.decision == ApprovalDecision::Pending) return fail(Error::InvalidApprovalDecision);
    const auto at = findIndex<Approval>(state, params.approvalId);
    if (!at) return fail(Error::UnknownApproval);
    const Approval& stored = state.approvals[*at];
    // A decided or consumed approval is refused, so a decision takes effect at most once.
    if (stored.decision != ApprovalDecision::Pending || stored.consumedAtMs) {
      return fail(Error::ApprovalAlreadyConsumed);
    }
    // Expiry is inclusive: with expiresAtMs 5000, a decision at nowMs 5000 is ApprovalExpired.
    if (stored.expiresAtMs && nowMs >= *stored.expiresAtMs) return fail(Error::ApprovalExpired);
    // The nonce, generation, payload digest and the daemon's policy digest must all equal the
    // stored ones; an approval without a stored nonce or policy digest never matches.
    if (!hasText(stored.nonce, params.nonce) || stored.runGeneration != params.runGeneration ||
        stored.payloadDigest != params.payloadDigest || !hasText(stored.policyDigest, policyDigest)) {
      return fail(Error::ApprovalBindingMismatch);
    }
    const auto runAt = findIndex<Run>(state, stored.runId);
    if (!runAt) return fail(Error::UnknownRun);
    const Run& run = state.runs[*runAt];
    // A Cancelling run can still resolve ordinary approvals, but not workflow proposals.
    if (run.generation != params.runGeneration || isTerminalRunState(run.state) ||
        (run.state == RunState::Cancelling && stored.workflowProposal)) {
      return fail(Error::ApprovalBindingMismatch);
    }
    // An approval delivered through a runtime can be decided only while it awaits a decision.
    if (stored.runtimeDelivery && stored.runtimeDelivery->state != RuntimeDeliveryState::AwaitingDecision) {
      return fail(Error::ApprovalDeliveryStateMismatch);
    }
    // A decision dated before the request, or an actor that fails isActorText, is InvalidApproval.
    if (nowMs < stored.requestedAtMs || !isActorText(params.actor)) return fail(Error::InvalidApproval);
    if (stored.workflowProposal) return resolveApproval(state, *at, params.decision, params.actor, nowMs);

    Approval resolved = stored;
    resolved.decision = params.decision;
    resolved.actor = params.actor;
    resolved.resolvedAtMs = nowMs;
    // With runtime delivery the approval is not consumed yet: it waits in PendingDelivery for the
    // executing side. Without it, the approval is consumed now.
    if (resolved.runtimeDelivery) {
      resolved.runtimeDelivery->state = RuntimeDeliveryState::PendingDelivery;
      resolved.runtimeDelivery->updatedAtMs = nowMs;
    } else {
      resolved.consumedAtMs = nowMs;
    }
    // The assembled record is validated before anything is written.
    if (!validateApproval(resolved)) return fail(Error::InvalidApproval);

    EventInput& input = change.event(EventKind::ApprovalResolved, kApprovalResolvedSummary, nowMs);
    input.runId = resolved.runId;
    input.approvalId = resolved.id;
    input.state = run.state;
    input.correlationId = resolved.id;
    input.causationId = run.id;
    change.put(state.approvals, *at, resolved);
    if (auto r = change.install(); !r) return fail(r.error());
    return resolved;
  });
}

Result<Approval> resolveApproval(DurableState& state, std::size_t position, ApprovalDecision decision,
                                 std::string_view actor, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<Approval> {
    // The same guards as the request path apply here, because the sweep calls this directly by
    // position.
    if (decision == ApprovalDecision::Pending) return fail(Error::InvalidApprovalDecision);
    if (position >= state.approvals.size()) return fail(Error::UnknownApproval);
    const Approval& stored = state.approvals[position];
    if (stored.decision != ApprovalDecision::Pending || stored.consumedAtMs) {
      return fail(Error::ApprovalAlreadyConsumed);
    }
    // Only proposal approvals move a workflow run; any other approval is refused here.
    if (!stored.workflowProposal) return fail(Error::ApprovalBindingMismatch);
    const auto workflowAt = findIndex<WorkflowRun>(state, stored.workflowProposal->workflowRunId);
    if (!workflowAt) return fail(Error::UnknownWorkflowRun);
    const WorkflowRun& workflow = state.workflowRuns[*workflowAt];
    // The workflow run must still wait for exactly this proposal, unstarted.
    if (!waitsForProposal(workflow, stored)) return fail(Error::ApprovalBindingMismatch);
    const WorkflowDefinition* definition =
        findRecord<WorkflowDefinition>(state, workflow.definitionId, workflow.definitionRevision);
    if (definition == nullptr) return fail(Error::UnknownWorkflowDefinition);

    const bool approved = decision == ApprovalDecision::Approved;
    std::vector<std::string> roots;
    // Root steps are computed only on approval, since a refused proposal cancels every step.
    if (approved) {
      auto collected = collectRootWorkflowSteps(*definition);
      if (!collected) return fail(collected.error());
      roots = std::move(*collected);
    }
    std::vector<std::size_t> stepRunAt;
    stepRunAt.reserve(definition->steps.size());
    // Every step in the definition needs a step run that is Blocked with no tasks or delegations.
    // A missing step run is CorruptStore, and any other state is a mismatch.
    for (const WorkflowStep& step : definition->steps) {
      const auto i = findIndex<WorkflowStepRun>(state, workflow.id, step.id);
      if (!i) return fail(Error::CorruptStore);
      const WorkflowStepRun& s = state.workflowStepRuns[*i];
      if (s.state != StepRunState::Blocked || !s.taskIds.empty() || !s.delegationIds.empty()) {
        return fail(Error::ApprovalBindingMismatch);
      }
      stepRunAt.push_back(*i);
    }

    // A clock that stepped back never makes a stored time precede the one
    // it follows.
    const std::int64_t at = std::max(nowMs, stored.requestedAtMs);
    WorkflowRun nextWorkflow = workflow;
    nextWorkflow.taskIds.clear();
    if (approved) {
      nextWorkflow.state = WorkflowRunState::Running;
      nextWorkflow.currentStepIds = roots;
      nextWorkflow.finishedAtMs.reset();
      nextWorkflow.terminalOutcome.reset();
    } else {
      nextWorkflow.state = WorkflowRunState::Cancelled;
      nextWorkflow.currentStepIds.clear();
      // The finish time is never earlier than the workflow run's creation either.
      nextWorkflow.finishedAtMs = std::max(at, workflow.createdAtMs);
      nextWorkflow.terminalOutcome = std::string(terminalOutcomeFor(decision));
    }

    std::vector<std::pair<std::size_t, WorkflowStepRun>> rebuilt;
    // On approval, root steps become Runnable and the others stay Blocked; otherwise every step is
    // Cancelled. For steps a (root) and b, approval rebuilds only a, because b is already Blocked.
    for (std::size_t k = 0; k < definition->steps.size(); ++k) {
      const WorkflowStep& step = definition->steps[k];
      StepRunState target = StepRunState::Cancelled;
      if (approved) {
        const bool root = std::ranges::find(roots, step.id) != roots.end();
        target = root ? StepRunState::Runnable : StepRunState::Blocked;
      }
      const WorkflowStepRun& s = state.workflowStepRuns[stepRunAt[k]];
      if (s.state == target) continue;
      WorkflowStepRun next = s;
      next.state = target;
      // A step run's update time never moves backward.
      next.updatedAtMs = std::max(at, s.updatedAtMs);
      rebuilt.emplace_back(stepRunAt[k], std::move(next));
    }

    Approval resolved = stored;
    resolved.decision = decision;
    resolved.actor = std::string(actor);
    resolved.resolvedAtMs = at;
    // Proposal approvals are consumed at once, unlike runtime-delivered ones, which compaction
    // relies on.
    resolved.consumedAtMs = at;
    if (!validateApproval(resolved)) return fail(Error::InvalidApproval);

    const auto runAt = findIndex<Run>(state, resolved.runId);
    if (!runAt) return fail(Error::UnknownRun);
    const Run& run = state.runs[*runAt];

    // The event is tied to the invoking run and caused by the workflow run.
    EventInput& input = change.eventFor(run, EventKind::ApprovalResolved, proposalSummary(decision), at);
    input.approvalId = resolved.id;
    input.correlationId = resolved.id;
    input.causationId = nextWorkflow.id;
    change.put(state.workflowRuns, *workflowAt, std::move(nextWorkflow));
    for (auto& [i, s] : rebuilt) change.put(state.workflowStepRuns, i, std::move(s));
    change.put(state.approvals, position, resolved);
    if (auto r = change.install(); !r) return fail(r.error());
    return resolved;
  });
}

Result<std::uint64_t> sweepWorkflowProposalExpiry(DurableState& state, std::int64_t nowMs) {
  // Refused while durability is lost, before any approval is examined.
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  std::uint64_t resolved = 0;
  // Resolutions replace approvals in place, so positions stay valid.
  for (std::size_t i = 0; i < state.approvals.size(); ++i) {
    const Approval& a = state.approvals[i];
    // Only pending proposal approvals are swept.
    if (!a.workflowProposal || a.decision != ApprovalDecision::Pending) continue;
    const auto runAt = findIndex<Run>(state, a.runId);
    if (!runAt) return fail(Error::CorruptStore);
    const RunState runState = state.runs[*runAt].state;
    Result<Approval> r;
    // A parent run that is terminal or Cancelling cancels the proposal whatever its expiry.
    // Otherwise expiry is inclusive: with expiresAtMs 1000, a sweep at 1000 resolves it as
    // Expired.
    if (isTerminalRunState(runState) || runState == RunState::Cancelling) {
      r = resolveApproval(state, i, ApprovalDecision::Cancelled, kProposalParentInactiveActor, nowMs);
    } else if (a.expiresAtMs && *a.expiresAtMs <= nowMs) {
      r = resolveApproval(state, i, ApprovalDecision::Expired, kProposalExpiryActor, nowMs);
    } else {
      continue;
    }
    // Each resolution installs its own change, so resolutions made earlier in this sweep stay when
    // a later one fails and the error is returned.
    if (!r) return fail(r.error());
    ++resolved;
  }
  return resolved;
}

Result<std::uint64_t> compactTerminalProposalApprovals(DurableState& state, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<std::uint64_t> {
    const std::size_t count = state.approvals.size();
    // Nothing happens below the cap. The need is the number to erase so that kMaxApprovals - 1
    // remain: a count of kMaxApprovals needs 1, and kMaxApprovals + 2 needs 3.
    if (count < kMaxApprovals) return 0;
    const std::size_t need = count - (kMaxApprovals - 1);

    std::vector<std::size_t> candidates;
    candidates.reserve(kMaxCompactedApprovals);
    // Candidates are taken from the lowest positions, up to kMaxCompactedApprovals, so more than
    // need may be erased.
    for (std::size_t i = 0; i < count && candidates.size() < kMaxCompactedApprovals; ++i) {
      const Approval& a = state.approvals[i];
      if (!a.workflowProposal || a.decision == ApprovalDecision::Pending || !a.consumedAtMs) continue;
      // A consumed proposal without its matching receipt aborts the whole compaction as
      // CorruptStore.
      if (!hasMatchingReceipt(state, a)) return fail(Error::CorruptStore);
      candidates.push_back(i);
    }
    // Too few candidates leaves the table as it is, without an error.
    if (candidates.size() < need) return 0;

    // The diagnostic event names each approval that is erased.
    EventInput& input = change.event(EventKind::RuntimeDiagnostic, kProposalsCompactedSummary, nowMs);
    input.changes.reserve(candidates.size());
    for (std::size_t i : candidates) {
      input.changes.push_back(EventChange{EntityRef{EntityKind::Approval, state.approvals[i].id}});
    }
    // From the back, so that each position still names its approval; the
    // rest keep their order.
    for (auto i = candidates.rbegin(); i != candidates.rend(); ++i) change.erase(state.approvals, *i);
    if (auto r = change.install(); !r) return fail(r.error());
    return candidates.size();
  });
}

Result<void> checkApprovalRuntimeBinding(const DurableState& state, const Approval& approval,
                                         std::string_view runtimeSessionLinkId, std::string_view processInstanceId) {
  // The session is looked up by its link id and must belong to the approval's run and generation
  // and run in the given process instance.
  const RuntimeSession* session = findRecord<RuntimeSession>(state, runtimeSessionLinkId);
  if (session == nullptr) return fail(Error::UnknownRuntimeSession);
  if (session->runId != approval.runId || approval.runGeneration != session->runGeneration ||
      session->processInstanceId != processInstanceId) {
    return fail(Error::ApprovalDeliveryBindingMismatch);
  }
  return {};
}

}  // namespace orvex::divida
