/*
 * Admits a delegation request in one state change, as a fixed series of checks followed by the
 * writes. The request's own shape comes first, then its idempotency receipt, then the parent run,
 * the authority resolved for it, the depth and fan-out limits, credential inheritance, any
 * workflow binding, capacity and the id. Only after all of these pass does it stage the
 * delegation, one receipt and one event. The receipt is read before the parent run, so a repeat
 * with the same digest replays the stored delegation even after the parent run has ended.
 */
#include "divida/delegation/delegation_submit.h"

#include <algorithm>
#include <utility>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/replayable_result.h"
#include "divida/orchestration/workflow_steps.h"
#include "divida/records/delegation/delegation_validation.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Offered, queued and running delegations count as open; only open siblings count toward the
// parent's fan-out limit.
bool isOpen(DelegationState s) {
  return s == DelegationState::Offered || s == DelegationState::Queued || s == DelegationState::Running;
}

// The shape of the request alone, before anything is looked up.
Result<void> checkRequestShape(const DelegationSubmitParams& p, const DelegationCallerAuthority* caller) {
  const bool idsValid = isUuid(p.sourceRoomId) && isUuid(p.sourceThreadId) && isUuid(p.destinationRoomId) &&
                        isUuid(p.destinationAgentId) && isUuid(p.parentRunId);
  // With the quorum policy, quorumRequired must be 1 to 64, so 3 passes and 0 or 65 fail. Any
  // other policy must leave it at its default 0, so All with 2 fails.
  const bool quorumValid = p.joinPolicy == JoinPolicy::Quorum
                               ? p.quorumRequired >= 1 && p.quorumRequired <= kMaxDelegationQuorum
                               : p.quorumRequired == 0;
  // Generation 0 is refused. Optional ids are checked only when given, and a step id must be 1 to
  // 256 bytes.
  if (!idsValid || p.parentRunGeneration == 0 || (p.parentTaskId && !isUuid(*p.parentTaskId)) ||
      (p.workflowRunId && !isUuid(*p.workflowRunId)) ||
      (p.workflowStepId && (p.workflowStepId->empty() || p.workflowStepId->size() > kMaxDelegationStepIdBytes)) ||
      !quorumValid) {
    return fail(Error::InvalidDelegation);
  }
  // A null caller is the client path and has nothing to check here; a malformed tool-path source
  // agent gets its own error.
  if (caller != nullptr && caller->sourceAgentId && !isUuid(*caller->sourceAgentId)) {
    return fail(Error::InvalidDelegationAuthority);
  }
  // The context is checked last, and its errors are returned unchanged.
  return validateDelegationContext(p.context);
}

// The parent run as the request names it, which must still be able to act.
Result<const Run*> findParentRun(const DurableState& state, const DelegationSubmitParams& p) {
  const auto at = findIndex<Run>(state, p.parentRunId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  // The generation must match exactly: a request built against generation 3, sent after the run
  // moved to 4, is stale.
  if (run.generation != p.parentRunGeneration) return fail(Error::StaleRunGeneration);
  if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
  if (p.parentTaskId && *p.parentTaskId != run.taskId) return fail(Error::DelegationParentMismatch);
  // The workspace is compared only when the context names one.
  const auto& workspace = p.context.repositoryOrWorkspaceId;
  if (workspace && *workspace != run.workspaceId) return fail(Error::DelegationWorkspaceMismatch);
  // Every listed artifact must exist, and the first missing one fails the request; an empty list
  // passes.
  for (const std::string& artifactId : p.context.artifactIds) {
    if (!findIndex<Artifact>(state, artifactId)) return fail(Error::UnknownArtifact);
  }
  return &run;
}

// A delegation made for a workflow run must come from that run's own parent
// run, stay inside its attachment's allow-lists and, for a step, match what
// the step asks for.
Result<void> checkWorkflowBinding(const StateSections& state, const DelegationSubmitParams& p, const Run& parentRun) {
  if (!p.workflowRunId) {
    // A step id is only meaningful with a workflow run, so one sent alone is refused.
    if (p.workflowStepId) return fail(Error::DelegationParentMismatch);
    return {};
  }
  // The parent run must itself belong to the named workflow run.
  if (!parentRun.workflowRunId || *parentRun.workflowRunId != *p.workflowRunId) {
    return fail(Error::DelegationParentMismatch);
  }
  // A failed lookup passes its error through; a successful lookup that yields null means the run
  // has no attachment of its own.
  auto attachment = findWorkflowRunAttachment(state, *p.workflowRunId);
  if (!attachment) return fail(attachment.error());
  // A stored delegation of a workflow run is authorised by that run's own
  // attachment; a run started by definition has none, and an attachment
  // taken from the grants instead would leave a store that cannot load.
  if (*attachment == nullptr) return fail(Error::DelegationAuthorityDenied);
  if (!attachmentListsDestination(**attachment, p.destinationAgentId, p.destinationRoomId)) {
    return fail(Error::DelegationAuthorityDenied);
  }
  // A delegation of a workflow run carries out one of its steps; one that
  // names none could never be taken by a step, nor loaded again.
  if (!p.workflowStepId) return fail(Error::UnknownWorkflowStep);
  const WorkflowRun& workflowRun = *findRecord<WorkflowRun>(state, *p.workflowRunId);
  // The definition is fetched at the workflow run's own revision; a run whose definition is
  // missing is treated as a corrupt store.
  const WorkflowDefinition* definition =
      findRecord<WorkflowDefinition>(state, workflowRun.definitionId, workflowRun.definitionRevision);
  if (definition == nullptr) return fail(Error::CorruptStore);
  const auto step = std::ranges::find(definition->steps, *p.workflowStepId, &WorkflowStep::id);
  if (step == definition->steps.end()) return fail(Error::UnknownWorkflowStep);
  // The step must be a delegate-to-agent step and match the destination, join policy and quorum
  // exactly. For example, a step with quorum 2 refuses a request with quorum 3.
  if (step->kind != StepKind::DelegateToAgent || step->destinationAgentId != p.destinationAgentId ||
      step->destinationRoomId != p.destinationRoomId || step->joinPolicy != p.joinPolicy ||
      step->quorumRequired != p.quorumRequired) {
    return fail(Error::DelegationAuthorityDenied);
  }
  return {};
}

// Consumes the resolved authority, which is moved from. The parent run's identifying fields come
// from the request, and the lineage and credential fields come from the authority.
Delegation buildDelegation(const DelegationSubmitParams& p, DelegationAuthorityResolution&& authority,
                           std::int64_t nowMs) {
  Delegation d;
  // Because the id is derived from the idempotency key, the same key always yields the same id,
  // and that id fixes the destination thread id.
  d.id = nameBasedUuid(p.idempotencyKey, kNsDelegation);
  d.destinationThreadId = nameBasedUuid(d.id, kNsDelegationDestinationThread);
  d.sourceRoomId = p.sourceRoomId;
  d.sourceThreadId = p.sourceThreadId;
  d.destinationRoomId = p.destinationRoomId;
  d.sourceAgentId = std::move(authority.sourceAgentId);
  d.destinationAgentId = p.destinationAgentId;
  d.parentTaskId = p.parentTaskId;
  d.parentRunId = p.parentRunId;
  d.parentRunGeneration = p.parentRunGeneration;
  // The depth is one below the parent, so a parent at depth 0 gives 1.
  d.depth = authority.parentDepth + 1;
  d.ancestorAgentIds = std::move(authority.ancestorAgentIds);
  d.parentCredentialBindingId = std::move(authority.parentCredentialBindingId);
  d.authorityAttachmentId = std::move(authority.authorityAttachmentId);
  d.authorityAttachmentRevision = authority.authorityAttachmentRevision;
  d.specialistConcurrencyLimit = authority.specialistLimit;
  d.workflowRunId = p.workflowRunId;
  d.workflowStepId = p.workflowStepId;
  d.context = p.context;
  d.joinPolicy = p.joinPolicy;
  d.quorumRequired = p.quorumRequired;
  d.cancellationPolicy = p.cancellationPolicy;
  d.credentialPolicy = p.credentialPolicy;
  d.destinationCredentialDefault = std::move(authority.destinationCredentialDefault);
  d.deadlineMs = p.deadlineMs;
  // The delegation always starts offered, with no child work bound.
  d.state = DelegationState::Offered;
  d.createdAtMs = nowMs;
  return d;
}

}  // namespace

// The authority object always ends with an empty ancestor list. A null caller and a caller without
// a source agent id write the same text.
std::string delegationSubmitRequestDigest(const DelegationSubmitParams& params, const DelegationCallerAuthority* caller) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("params");
  records::writeRecord(w, params, records::AbsentKeys::Omitted);
  w.key("authority");
  w.beginObject();
  if (caller != nullptr && caller->sourceAgentId) {
    w.key("source_agent_id");
    w.text(*caller->sourceAgentId);
  }
  w.key("ancestor_agent_ids");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.endObject();
  return sha256Hex(text);
}

Result<DelegationSubmitResult> submitDelegation(DurableState& state, const DelegationSubmitParams& params,
                                                const DelegationCallerAuthority* caller, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<DelegationSubmitResult> {
    // The key and shape are checked before the receipt, so a malformed repeat is refused even when
    // a receipt exists.
    if (auto r = validateIdempotencyKey(params.idempotencyKey); !r) return fail(r.error());
    if (auto r = checkRequestShape(params, caller); !r) return fail(r.error());

    // The receipt decides a repeat before the parent run is looked at: a
    // repeat after the parent finished still replays.
    const std::string digest = delegationSubmitRequestDigest(params, caller);
    // A receipt of another kind or with another digest under this key is a conflict. A match
    // answers the stored delegation as it now stands, marked replayed.
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, params.idempotencyKey)) {
      if (receipt->kind != OrchestrationReceiptKind::Delegation || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const Delegation* stored = findRecord<Delegation>(state, receipt->entityId);
      if (stored == nullptr) return fail(Error::CorruptStore);
      return DelegationSubmitResult{*stored, true};
    }

    auto parentRun = findParentRun(state, params);
    if (!parentRun) return fail(parentRun.error());
    const Run& parent = **parentRun;
    const DelegationTarget target{params.sourceRoomId,      params.sourceThreadId, params.destinationAgentId,
                                  params.destinationRoomId, params.workflowRunId,  params.credentialPolicy};
    auto authority = resolveDelegationAuthority(state, target, parent, caller);
    if (!authority) return fail(authority.error());
    // The siblings are the delegations of this parent run and generation.
    auto siblings = ofRun<Delegation>(std::as_const(state), params.parentRunId, params.parentRunGeneration);
    const auto openSiblings =
        static_cast<std::size_t>(std::ranges::count_if(siblings, [](const Delegation& d) { return isOpen(d.state); }));
    // The resolved lineage, depth and fan-out bounds go to the shared limit check, and its errors
    // are returned unchanged.
    if (auto r = checkDelegationLimits(authority->ancestorAgentIds, params.destinationAgentId, authority->parentDepth,
                                       authority->maximumDepth, openSiblings, authority->maximumFanOut);
        !r) {
      return fail(r.error());
    }
    // Inheriting the parent's credential needs the authority's explicit permission.
    if (params.credentialPolicy == CredentialPolicy::InheritParent && !authority->inheritanceAllowed) {
      return fail(Error::CredentialInheritanceDenied);
    }
    if (auto r = checkWorkflowBinding(state, params, parent); !r) return fail(r.error());
    // Success adds one delegation and one receipt, so both lists must have room first.
    if (state.delegations.size() >= kMaxDelegations || state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts) {
      return fail(Error::StoreFull);
    }

    Delegation delegation = buildDelegation(params, std::move(*authority), nowMs);
    // The receipt lookup already missed, so an existing delegation with this derived id belongs to
    // no receipt of this key.
    if (findIndex<Delegation>(state, delegation.id)) return fail(Error::DelegationIdentityConflict);
    // A delegation the step pass could not take would be stored for good.
    if (auto r = checkStepTakesDelegation(state, delegation); !r) return fail(r.error());

    // The event records the parent's current state and ties the delegation to its parent run,
    // which is the causation.
    EventInput& event = change.event(EventKind::DelegationChanged, kDelegationAdmittedSummary, nowMs);
    event.runId = params.parentRunId;
    event.taskId = params.parentTaskId;
    event.roomId = params.sourceRoomId;
    event.threadId = params.sourceThreadId;
    event.state = parent.state;
    event.delegationId = delegation.id;
    event.correlationId = delegation.id;
    event.causationId = params.parentRunId;
    event.changes.push_back(EventChange{delegation});
    // The delegation is appended before its receipt. A receipt failure returns before install, so
    // nothing is published.
    change.append(state.delegations, delegation);
    if (auto r = appendOrchestrationReceipt(change, params.idempotencyKey, OrchestrationReceiptKind::Delegation,
                                            delegation.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    // Nothing becomes visible until install succeeds; a new submission answers replayed false.
    if (auto r = change.install(); !r) return fail(r.error());
    return DelegationSubmitResult{std::move(delegation), false};
  });
}

void writeDelegationSubmitResult(json::Writer& w, const DelegationSubmitResult& result) {
  writeReplayableResult(w, "delegation", result.delegation, result.replayed);
}

}  // namespace orvex::divida
