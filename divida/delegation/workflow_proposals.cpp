/*
 * Creates workflow proposals. After checking the request's shape, the proposing run's generation,
 * state and authority, and then the attachment, grant and definition, it stages a workflow run
 * that waits for approval, one blocked step run per definition step, a pending action-scoped
 * approval and an orchestration receipt, all recorded under one ApprovalRequested event. A repeat
 * of the idempotency key with the same request digest returns the stored proposal marked as
 * replayed. Before staging, compactWorkflowProposalHistory sweeps expired proposals and removes
 * retired ones in bounded passes until the receipt, per-run and approval limits leave room. The
 * run and approval ids are derived from the key, and the approval's payload digest binds the
 * parent run, its generation, the policy digest and the invocation.
 */
#include "divida/delegation/workflow_proposals.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/workflow_definitions.h"
#include "divida/records/delegation/workflow_proposal_validation.h"
#include "divida/runs/approval_resolution.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

namespace {

// The nonce of a state without a store, where nothing random is drawn:
// hashed after this label (28 bytes), the installation and the payload.
constexpr std::string_view kUnstoredNonceLabel = "orvex-workflow-proposal-nonc";
static_assert(kUnstoredNonceLabel.size() == 28);

// With a store, the nonce is random bytes the size of a SHA-256 digest, written as lowercase hex.
// Without one it is derived, so the same installation and payload digest always give the same
// nonce.
std::string proposalNonce(const DurableState& state, std::string_view payloadDigest) {
  if (state.store) {
    Sha256Bytes bytes{};
    state.io->randomBytes(bytes);
    return hexLower(bytes);
  }
  return sha256HexOfParts({kUnstoredNonceLabel, state.installationId, payloadDigest});
}

// This addition saturates instead of overflowing. With nowMs 1000 the result is 301000; with nowMs
// within 300000 of the int64 maximum the result is the maximum itself.
std::int64_t expiryAfter(std::int64_t nowMs) {
  return nowMs > std::numeric_limits<std::int64_t>::max() - kWorkflowProposalLifetimeMs
             ? std::numeric_limits<std::int64_t>::max()
             : nowMs + kWorkflowProposalLifetimeMs;
}

// The shape a proposal request must have: an attachment revision, no
// definition, an attached agent with its invoking run and no legacy
// definitions, and an input within its bound.
bool proposalShaped(const WorkflowStartRequest& r, const InvocationActor& a) {
  // The optional members must be set and truthy. The input must be non-empty and no longer than
  // kMaxWorkflowInputBytes, and a definition named directly makes the request a start, not a
  // proposal.
  return r.attachmentId && r.attachmentRevision && r.definitionId.empty() && r.definitionRevision == 0 &&
         a.actor == InvocationActorKind::AttachedAgent && a.invokingRunId && a.invokingRunGeneration &&
         !a.allowLegacyDefinition && !r.inputJson.empty() && r.inputJson.size() <= kMaxWorkflowInputBytes;
}

// A proposal whose run ended and whose workflow run was decided: its
// receipt and approval are history only.
Result<bool> retired(const DurableState& state, const WorkflowProposal& p) {
  // Every stored proposal must point at both its parent run and its workflow run, so a missing one
  // is treated as corruption rather than as retirement.
  const Run* parent = findRecord<Run>(state, p.parentRunId);
  const WorkflowRun* run = findRecord<WorkflowRun>(state, p.workflowRunId);
  if (parent == nullptr || run == nullptr) return fail(Error::CorruptStore);
  return (isTerminalRunState(parent->state) || parent->state == RunState::Cancelling) &&
         run->state != WorkflowRunState::WaitingForApproval;
}

// One pass: removes up to kMaxRetiredProposalsPerPass retired proposals in
// receipt order, with their approvals. The number removed.
Result<std::size_t> compactRetiredProposals(DurableState& state, std::int64_t nowMs) {
  // Each pass is its own change, so a pass's removals are installed together or not at all.
  return withChange(state, [&](StateChange& change) -> Result<std::size_t> {
    std::vector<std::size_t> receipts;
    std::vector<std::size_t> approvals;
    receipts.reserve(kMaxRetiredProposalsPerPass);
    // The scan stops at the per-pass limit, and receipts are collected in ascending position.
    for (std::size_t i = 0;
         i < state.orchestrationReceipts.size() && receipts.size() < kMaxRetiredProposalsPerPass; ++i) {
      const OrchestrationReceipt& receipt = state.orchestrationReceipts[i];
      if (receipt.kind != OrchestrationReceiptKind::WorkflowProposal) continue;
      const auto& proposal = receipt.workflowProposalReceipt;
      // A malformed proposal receipt fails the whole pass, even if it is not retired.
      if (!proposal || !validateWorkflowProposal(*proposal) || proposal->proposalId != receipt.entityId) {
        return fail(Error::CorruptStore);
      }
      const auto isRetired = retired(state, *proposal);
      if (!isRetired) return fail(isRetired.error());
      if (!*isRetired) continue;
      // The approval may already be gone, in which case only the receipt is removed. One that is
      // still present must be decided, consumed and match its proposal before it may be deleted.
      if (const auto at = findIndex<Approval>(state, proposal->proposalId)) {
        const Approval& approval = state.approvals[*at];
        if (approval.decision == ApprovalDecision::Pending || !approval.consumedAtMs ||
            !sameWorkflowProposal(*proposal, approval)) {
          return fail(Error::CorruptStore);
        }
        approvals.push_back(*at);
      }
      receipts.push_back(i);
    }
    // Returning 0 with nothing staged tells the caller that no progress is possible.
    if (receipts.empty()) return std::size_t{0};
    if (!approvals.empty()) {
      // The event lists only the deleted approvals; removed receipts do not appear in it.
      EventInput& event = change.event(EventKind::RuntimeDiagnostic, kProposalHistoryCompactedSummary, nowMs);
      event.changes.reserve(approvals.size());
      for (std::size_t at : approvals) {
        event.changes.push_back(EventChange{EntityRef{EntityKind::Approval, state.approvals[at].id}});
      }
    }
    // From the back of each list, so that every staged position still
    // names its record; the rest keep their order.
    std::sort(approvals.begin(), approvals.end());
    for (auto at = approvals.rbegin(); at != approvals.rend(); ++at) change.erase(state.approvals, *at);
    for (auto at = receipts.rbegin(); at != receipts.rend(); ++at) change.erase(state.orchestrationReceipts, *at);
    if (auto r = change.install(); !r) return fail(r.error());
    return receipts.size();
  });
}

}  // namespace

// The keys are written in a fixed order around the invocation record, so equal inputs always hash
// to the same digest.
std::string workflowProposalPayloadDigest(std::string_view parentRunId, std::uint64_t parentRunGeneration,
                                          std::string_view policyDigest, const WorkflowInvocation& invocation) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("parent_run_id");
  w.text(parentRunId);
  w.key("parent_run_generation");
  w.uinteger(parentRunGeneration);
  w.key("policy_digest");
  w.text(policyDigest);
  w.key("proposal");
  records::writeRecord(w, invocation, records::AbsentKeys::Omitted);
  w.endObject();
  return sha256Hex(text);
}

// Counting also validates every proposal receipt, so corruption in any receipt fails the count,
// not only corruption in this run's receipts.
Result<ProposalReceiptCounts> countWorkflowProposalReceipts(const DurableState& state, std::string_view parentRunId) {
  ProposalReceiptCounts counts;
  for (const OrchestrationReceipt& receipt : state.orchestrationReceipts) {
    if (receipt.kind != OrchestrationReceiptKind::WorkflowProposal) continue;
    if (!receipt.workflowProposalReceipt || !validateWorkflowProposal(*receipt.workflowProposalReceipt) ||
        receipt.entityId != receipt.workflowProposalReceipt->proposalId) {
      return fail(Error::CorruptStore);
    }
    ++counts.all;
    counts.ofRun += receipt.workflowProposalReceipt->parentRunId == parentRunId ? 1 : 0;
  }
  return counts;
}

Result<void> compactWorkflowProposalHistory(DurableState& state, std::string_view parentRunId, std::int64_t nowMs) {
  // Sweeping first lets expired pending proposals settle, which can make them retired and
  // therefore removable below.
  if (auto swept = sweepWorkflowProposalExpiry(state, nowMs); !swept) return fail(swept.error());
  auto counts = countWorkflowProposalReceipts(state, parentRunId);
  if (!counts) return fail(counts.error());
  // This repeats while either the proposal history or the whole receipt list is at its cap,
  // recounting after each pass.
  while (counts->all >= kMaxProposalReceipts || state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
    const auto removed = compactRetiredProposals(state, nowMs);
    if (!removed) return fail(removed.error());
    // When a pass removes nothing, a full proposal history is fatal. A full receipt list is left
    // to the check at the end, which reports StoreFull.
    if (*removed == 0) {
      if (counts->all >= kMaxProposalReceipts) return fail(Error::StoreFull);
      break;
    }
    counts = countWorkflowProposalReceipts(state, parentRunId);
    if (!counts) return fail(counts.error());
  }
  // The per-run cap is checked only after compaction, since passes may have removed retired
  // receipts of this run too.
  if (counts->ofRun >= kMaxProposalReceiptsPerRun) return fail(Error::StoreFull);
  if (state.approvals.size() >= kMaxApprovals) {
    // Approval compaction is tried once; if the list is still full, the call fails.
    if (auto compacted = compactTerminalProposalApprovals(state, nowMs); !compacted) return fail(compacted.error());
    if (state.approvals.size() >= kMaxApprovals) return fail(Error::StoreFull);
  }
  if (state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) return fail(Error::StoreFull);
  return {};
}

Result<WorkflowProposalResult> proposeWorkflowInvocation(DurableState& state, const WorkflowStartRequest& request,
                                                         const InvocationActor& actor, std::int64_t nowMs) {
  // changeState wraps the whole proposal, so any failure below leaves the state as it was.
  return changeState(state, [&](StateChange& change) -> Result<WorkflowProposalResult> {
    if (auto r = validateIdempotencyKey(request.idempotencyKey); !r) return fail(r.error());
    if (auto r = validateInvocationActor(actor); !r) return fail(r.error());
    if (!proposalShaped(request, actor)) return fail(Error::InvalidWorkflowAuthority);

    const Run* parent = findRecord<Run>(state, *actor.invokingRunId);
    if (parent == nullptr) return fail(Error::UnknownRun);
    // A replay is also checked against the run's current generation and state, so repeating a key
    // after the run has ended fails rather than replays.
    if (parent->generation != *actor.invokingRunGeneration) return fail(Error::StaleRunGeneration);
    if (isTerminalRunState(parent->state) || parent->state == RunState::Cancelling) {
      return fail(Error::TerminalRunImmutable);
    }
    if (!parent->orchestrationAuthority || !parent->orchestrationAuthority->permissions.workflowPropose ||
        parent->orchestrationAuthority->agentDefinitionId != actor.actorId ||
        parent->orchestrationAuthority->agentDefinitionRevision != actor.actorRevision) {
      return fail(Error::WorkflowAuthorityDenied);
    }
    // The authority and id are copied because compaction below changes stored records, so later
    // steps do not rely on the `parent` pointer.
    const OrchestrationAuthority authority = *parent->orchestrationAuthority;
    const std::string parentRunId = parent->id;

    const std::string digest = workflowStartRequestDigest(request, actor);
    // The replay lookup comes before the attachment checks, so a matching repeat still answers
    // even if the attachment was disabled afterwards.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, request.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::WorkflowProposal || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const auto& proposal = receipt->workflowProposalReceipt;
      if (!proposal || !validateWorkflowProposal(*proposal) || proposal->proposalId != receipt->entityId ||
          proposal->parentRunId != parentRunId) {
        return fail(Error::CorruptStore);
      }
      const WorkflowRun* run = findRecord<WorkflowRun>(state, proposal->workflowRunId);
      if (run == nullptr) return fail(Error::CorruptStore);
      return WorkflowProposalResult{*run, *proposal, true};
    }

    const WorkflowAttachment* found =
        findRecord<WorkflowAttachment>(state, *request.attachmentId, *request.attachmentRevision);
    if (found == nullptr) return fail(Error::UnknownWorkflowAttachment);
    // The attachment is copied by value because later staging changes stored records.
    const WorkflowAttachment attachment = *found;
    if (std::find(attachment.triggerKinds.begin(), attachment.triggerKinds.end(), actor.triggerKind) ==
        attachment.triggerKinds.end()) {
      return fail(Error::WorkflowTriggerDenied);
    }
    // The attachment must belong to the proposing agent's exact definition revision, be enabled,
    // and allow an invoker other than the user.
    if (attachment.agentDefinitionId != actor.actorId || attachment.agentDefinitionRevision != actor.actorRevision ||
        !attachment.enabled || attachment.invocationAuthority == InvocationAuthority::UserOnly) {
      return fail(Error::WorkflowAuthorityDenied);
    }
    const auto grant = std::find_if(authority.workflowGrants.begin(), authority.workflowGrants.end(), [&](const auto& g) {
      return g.attachmentId == attachment.id && g.attachmentRevision == attachment.revision;
    });
    // Grant and attachment must name the same authority.
    if (grant == authority.workflowGrants.end() || grant->authority != attachment.invocationAuthority) {
      return fail(Error::WorkflowAuthorityDenied);
    }

    const WorkflowDefinition* foundDefinition =
        findRecord<WorkflowDefinition>(state, attachment.workflowDefinitionId, attachment.workflowDefinitionRevision);
    if (foundDefinition == nullptr) return fail(Error::UnknownWorkflowDefinition);
    const WorkflowDefinition definition = *foundDefinition;
    if (auto r = validateStoredWorkflowDefinition(definition); !r) return fail(r.error());
    if (auto r = checkWorkflowRunLimits(state, definition, &attachment); !r) return fail(r.error());
    // Room is needed for one more workflow run and for a step run for every step of the
    // definition.
    if (state.workflowRuns.size() >= kMaxWorkflowRuns ||
        state.workflowStepRuns.size() + definition.steps.size() > kMaxWorkflowStepRuns) {
      return fail(Error::StoreFull);
    }
    // Compaction runs only after every check above has passed, so a refused request never triggers
    // it.
    if (auto r = compactWorkflowProposalHistory(state, parentRunId, nowMs); !r) return fail(r.error());

    // The ids are derived from the key alone, so a key whose proposal was retired maps to the same
    // run id and meets WorkflowRunIdentityConflict below.
    const std::string runId = nameBasedUuid(request.idempotencyKey, kNsWorkflowProposalRun);
    const std::string approvalId = nameBasedUuid(request.idempotencyKey, kNsWorkflowProposalApproval);
    if (findRecord<WorkflowRun>(state, runId) != nullptr) return fail(Error::WorkflowRunIdentityConflict);
    if (findRecord<Approval>(state, approvalId) != nullptr) return fail(Error::ApprovalIdentityConflict);
    // The stored input digest is taken over the canonical form of the input JSON; input that
    // cannot be read as JSON fails here.
    auto inputDigest = canonicalJsonDigest(request.inputJson);
    if (!inputDigest) return fail(inputDigest.error());

    // The sweep above may have changed the parent's list; read it again.
    const Run* current = findRecord<Run>(state, parentRunId);
    if (current == nullptr) return fail(Error::CorruptStore);
    const Run parentRun = *current;

    WorkflowRun run;
    run.id = runId;
    run.definitionId = definition.id;
    run.definitionRevision = definition.revision;
    run.state = WorkflowRunState::WaitingForApproval;
    run.createdAtMs = nowMs;
    run.attachmentId = attachment.id;
    run.attachmentRevision = attachment.revision;
    run.invokingActorId = actor.actorId;
    run.invokingRunId = parentRunId;
    run.inputDigest = *inputDigest;

    const WorkflowInvocation invocation{runId, attachment.id, attachment.revision, *inputDigest,
                                        request.idempotencyKey};
    Approval approval;
    approval.id = approvalId;
    approval.runId = parentRunId;
    approval.actionKind = ApprovalActionKind::WorkflowInvocation;
    // For attachment "a" at revision 3, the target is "workflow:a@3".
    approval.normalizedTarget = "workflow:" + attachment.id + "@" + std::to_string(attachment.revision);
    approval.payloadDigest =
        workflowProposalPayloadDigest(parentRunId, parentRun.generation, authority.policyDigest, invocation);
    // The nonce is drawn after the payload digest because the store-less nonce hashes that digest.
    approval.nonce = proposalNonce(state, approval.payloadDigest);
    // This equals the parent's generation, which was checked against it above.
    approval.runGeneration = *actor.invokingRunGeneration;
    approval.policyDigest = authority.policyDigest;
    approval.decision = ApprovalDecision::Pending;
    // A proposal is decided for this one invocation.
    approval.scope = ApprovalScope::Action;
    approval.requestedAtMs = nowMs;
    approval.expiresAtMs = expiryAfter(nowMs);
    approval.workflowProposal = invocation;

    // The proposal's id is the approval's id, which is also the receipt's entity id, as the
    // validity checks above require.
    const WorkflowProposal proposal{approvalId,     runId, parentRunId, attachment.id, attachment.revision,
                                    approval.requestedAtMs, *approval.expiresAtMs};
    if (!validateWorkflowProposal(proposal)) return fail(Error::InvalidWorkflowAuthority);
    OrchestrationReceipt receipt;
    receipt.key = request.idempotencyKey;
    receipt.kind = OrchestrationReceiptKind::WorkflowProposal;
    receipt.entityId = approvalId;
    receipt.requestDigest = digest;
    receipt.workflowProposalReceipt = proposal;

    // A single event on the parent run lists the workflow run, every step run and the approval;
    // the receipt is appended without an event entry.
    EventInput& event = change.eventFor(parentRun, EventKind::ApprovalRequested, kWorkflowProposedSummary, nowMs);
    event.approvalId = approvalId;
    event.correlationId = approvalId;
    event.causationId = parentRunId;
    event.changes.push_back(EventChange{run});
    change.append(state.workflowRuns, run);
    for (const WorkflowStep& step : definition.steps) {
      WorkflowStepRun stepRun;
      stepRun.workflowRunId = runId;
      stepRun.stepId = step.id;
      // Every step starts at attempt 1 and stays Blocked until the proposal is decided.
      stepRun.attempt = 1;
      stepRun.state = StepRunState::Blocked;
      stepRun.updatedAtMs = nowMs;
      event.changes.push_back(EventChange{stepRun});
      change.append(state.workflowStepRuns, std::move(stepRun));
    }
    event.changes.push_back(EventChange{approval});
    change.append(state.approvals, approval);
    change.append(state.orchestrationReceipts, std::move(receipt));
    if (auto r = change.install(); !r) return fail(r.error());
    // A fresh proposal is reported with replayed set to false.
    return WorkflowProposalResult{std::move(run), proposal, false};
  });
}

}  // namespace orvex::divida
