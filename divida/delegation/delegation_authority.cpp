/*
 * Decides whether a parent run may delegate to an agent and room, and collects the limits that
 * apply. resolveDelegationAuthority checks in a fixed order. parentBinding ties the run's
 * credential binding to the run and the request's room and thread. resolveChain finds the
 * delegation that created the parent's task, giving the depth and ancestor chain. The named
 * workflow run must be the parent's, and its attachment must list the destination. The
 * orchestration authority must hold a matching delegation grant, and either the workflow
 * attachment or an attachment picked by grantedAttachment must be granted as agent-invocable. The
 * chosen attachment's limits fill the result; checkDelegationLimits tests counts against such
 * limits separately.
 */
#include "divida/delegation/delegation_authority.h"

#include <algorithm>
#include <tuple>

#include "common/uuid.h"
#include "divida/records/orchestration/workflow_attachment_validation.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The binding must describe the parent run as the request describes it: a
// binding of another run, task, workspace, room or thread would let one
// conversation spend another's authority.
Result<const CredentialBinding*> parentBinding(const StateSections& state, const DelegationTarget& target,
                                               const Run& parentRun) {
  // A missing id and an id with no stored binding give the same error.
  if (!parentRun.credentialBindingId) return fail(Error::MissingCredentialBinding);
  const CredentialBinding* binding = findRecord<CredentialBinding>(state, *parentRun.credentialBindingId);
  if (binding == nullptr) return fail(Error::MissingCredentialBinding);
  const BindingDimensions& d = binding->dimensions;
  // Run, task and workspace are compared with the run; room and thread are compared with the
  // request.
  if (d.runId != parentRun.id || d.taskId != parentRun.taskId || d.workspaceId != parentRun.workspaceId ||
      d.roomId != target.sourceRoomId || d.threadId != target.sourceThreadId) {
    return fail(Error::DelegationParentMismatch);
  }
  return binding;
}

// The chain above the new delegation: the parent run's own delegation's
// chain and the source agent, or the source agent alone for a run nobody
// delegated.
Result<void> resolveChain(const StateSections& state, const Run& parentRun, DelegationAuthorityResolution& out) {
  const Delegation* parent = nullptr;
  // A task may be a child of at most one delegation; a second match means a corrupt store.
  for (const Delegation& d : state.delegations) {
    if (std::ranges::find(d.childTaskIds, parentRun.taskId) == d.childTaskIds.end()) continue;
    if (parent != nullptr) return fail(Error::CorruptStore);
    parent = &d;
  }
  if (parent == nullptr) {
    out.parentDepth = 0;
    // A root run: depth 0, and the chain holds only the source agent.
    out.ancestorAgentIds = {out.sourceAgentId};
    return {};
  }
  // The parent delegation must have gone to this source agent, at a depth from 1 to 7. A parent at
  // depth 8 leaves no room for another level.
  if (parent->destinationAgentId != out.sourceAgentId || parent->depth < 1 || parent->depth >= kMaxDelegationDepth) {
    return fail(Error::DelegationParentMismatch);
  }
  const auto& chain = parent->ancestorAgentIds;
  const bool holdsSource = std::ranges::find(chain, out.sourceAgentId) != chain.end();
  // A chain of 9 or more is always refused. A chain of 8 passes only if the source is already in
  // it, since nothing can be appended.
  if (chain.size() > kMaxDelegationDepth || (chain.size() == kMaxDelegationDepth && !holdsSource)) {
    return fail(Error::DelegationDepthExceeded);
  }
  out.parentDepth = parent->depth;
  out.ancestorAgentIds = chain;
  // Appending only when absent keeps the source from being listed twice.
  if (!holdsSource) out.ancestorAgentIds.push_back(out.sourceAgentId);
  return {};
}

// The attachment of the workflow run the delegation serves, which must allow
// this agent (the binding's) to delegate to this destination; null when the
// workflow run has no attachment.
Result<const WorkflowAttachment*> workflowRunAttachment(const StateSections& state, const DelegationTarget& target,
                                                        const BindingDimensions& binding) {
  // Called only when the request names a workflow run, so the dereference has a value.
  auto attachment = findWorkflowRunAttachment(state, *target.workflowRunId);
  // Errors and a null attachment (a run started without one) pass through unchanged.
  if (!attachment || *attachment == nullptr) return attachment;
  const WorkflowAttachment& a = **attachment;
  // The attachment must be enabled, match the binding's agent definition and revision, and list
  // the destination agent and room.
  if (!a.enabled || a.agentDefinitionId != binding.agentDefinitionId ||
      a.agentDefinitionRevision != binding.agentDefinitionRevision ||
      !attachmentListsDestination(a, target.destinationAgentId, target.destinationRoomId)) {
    return fail(Error::DelegationAuthorityDenied);
  }
  return attachment;
}

// Without a workflow run, the agent-invocable attachment the authority
// grants that allows the destination; the smallest (id, revision) wins so
// that the same state always picks the same limits.
Result<const WorkflowAttachment*> grantedAttachment(const StateSections& state, const OrchestrationAuthority& authority,
                                                    const DelegationTarget& target) {
  const WorkflowAttachment* chosen = nullptr;
  for (const WorkflowGrant& grant : authority.workflowGrants) {
    if (grant.authority != InvocationAuthority::AgentMayInvoke) continue;
    const WorkflowAttachment* attachment = findRecord<WorkflowAttachment>(state, grant.attachmentId, grant.attachmentRevision);
    // A grant naming an unstored attachment fails at once, even if a later grant would have
    // matched.
    if (attachment == nullptr) return fail(Error::CorruptStore);
    if (!attachmentAllowsDelegate(*attachment, target.destinationAgentId, target.destinationRoomId)) continue;
    // For example, id "a" revision 2 beats "a" revision 3, and "a" revision 9 beats "b" revision
    // 1.
    if (chosen == nullptr ||
        std::tie(attachment->id, attachment->revision) < std::tie(chosen->id, chosen->revision)) {
      chosen = attachment;
    }
  }
  if (chosen == nullptr) return fail(Error::DelegationAuthorityDenied);
  return chosen;
}

}  // namespace

Result<const WorkflowAttachment*> findWorkflowRunAttachment(const StateSections& state, std::string_view workflowRunId) {
  const WorkflowRun* workflowRun = findRecord<WorkflowRun>(state, workflowRunId);
  if (workflowRun == nullptr) return fail(Error::UnknownWorkflowRun);
  // A workflow run without an attachment is a success with null, not an error.
  if (!workflowRun->attachmentId) return static_cast<const WorkflowAttachment*>(nullptr);
  // An attachment id with no revision is a corrupt store.
  if (!workflowRun->attachmentRevision) return fail(Error::CorruptStore);
  const WorkflowAttachment* attachment =
      findRecord<WorkflowAttachment>(state, *workflowRun->attachmentId, *workflowRun->attachmentRevision);
  if (attachment == nullptr) return fail(Error::CorruptStore);
  return attachment;
}

bool attachmentListsDestination(const WorkflowAttachment& attachment, std::string_view agentId,
                                std::string_view roomId) {
  // The agent and the room are looked up in separate lists, so any listed agent pairs with any
  // listed room.
  return std::ranges::find(attachment.allowedDelegateAgentIds, agentId) != attachment.allowedDelegateAgentIds.end() &&
         std::ranges::find(attachment.allowedDestinationRoomIds, roomId) != attachment.allowedDestinationRoomIds.end();
}

Result<DelegationAuthorityResolution> resolveDelegationAuthority(const StateSections& state,
                                                                 const DelegationTarget& target,
                                                                 const Run& parentRun,
                                                                 const DelegationCallerAuthority* caller) {
  auto binding = parentBinding(state, target, parentRun);
  if (!binding) return fail(binding.error());
  const BindingDimensions& dimensions = (*binding)->dimensions;
  DelegationAuthorityResolution out;
  // The delegating agent is the binding's agent definition.
  out.sourceAgentId = dimensions.agentDefinitionId;
  if (auto r = resolveChain(state, parentRun, out); !r) return fail(r.error());

  const bool requestNamesRun = target.workflowRunId.has_value();
  // The request and the parent run must either name the same workflow run or both name none.
  if (requestNamesRun != parentRun.workflowRunId.has_value() ||
      (requestNamesRun && *target.workflowRunId != *parentRun.workflowRunId)) {
    return fail(Error::DelegationParentMismatch);
  }
  const WorkflowAttachment* attachment = nullptr;
  if (requestNamesRun) {
    auto found = workflowRunAttachment(state, target, dimensions);
    if (!found) return fail(found.error());
    // May still be null when the workflow run has no attachment; the else branch below then picks
    // one from the grants.
    attachment = *found;
  }

  if (!parentRun.orchestrationAuthority) return fail(Error::DelegationAuthorityDenied);
  const OrchestrationAuthority& authority = *parentRun.orchestrationAuthority;
  const DelegationGrant* grant =
      findDelegationGrant(authority.delegationGrants, target.destinationAgentId, target.destinationRoomId);
  // The grant must cover exactly this destination agent and room. The delegateToAgent permission
  // must be set, and the authority's agent definition and revision must match the binding.
  if (grant == nullptr || !authority.permissions.delegateToAgent ||
      authority.agentDefinitionId != dimensions.agentDefinitionId ||
      authority.agentDefinitionRevision != dimensions.agentDefinitionRevision) {
    return fail(Error::DelegationAuthorityDenied);
  }
  out.destinationCredentialDefault = grant->credentialDefault;

  if (attachment != nullptr) {
    // That exact attachment id and revision must be granted as AgentMayInvoke; being listed in the
    // attachment alone is not enough.
    const bool granted = std::ranges::any_of(authority.workflowGrants, [&](const WorkflowGrant& g) {
      return g.attachmentId == attachment->id && g.attachmentRevision == attachment->revision &&
             g.authority == InvocationAuthority::AgentMayInvoke;
    });
    if (!granted) return fail(Error::DelegationAuthorityDenied);
  } else {
    auto found = grantedAttachment(state, authority, target);
    if (!found) return fail(found.error());
    attachment = *found;
  }

  // This checks the authority's flag. The `inheritanceAllowed` returned below comes from the
  // attachment instead.
  if (target.credentialPolicy == CredentialPolicy::InheritParent && !authority.allowParentCredentialInheritance) {
    return fail(Error::CredentialInheritanceDenied);
  }
  // Only a tool call supplies a caller agent; a client's submit passes null or no id, and this
  // check is skipped.
  if (caller != nullptr && caller->sourceAgentId && *caller->sourceAgentId != out.sourceAgentId) {
    return fail(Error::DelegationAuthorityDenied);
  }

  // parentBinding already confirmed this id is present.
  out.parentCredentialBindingId = *parentRun.credentialBindingId;
  out.authorityAttachmentId = attachment->id;
  out.authorityAttachmentRevision = attachment->revision;
  // The attachment's limits are returned as they are; checkDelegationLimits bounds them by the
  // constants.
  out.maximumDepth = attachment->maximumDelegationDepth;
  out.maximumFanOut = attachment->maximumDelegationFanOut;
  out.specialistLimit = attachment->maximumSpecialistConcurrency;
  out.inheritanceAllowed = attachment->allowParentCredentialInheritance;
  return out;
}

Result<void> checkDelegationLimits(std::span<const std::string> ancestorAgentIds, std::string_view destinationAgentId,
                                   std::uint32_t parentDepth, std::uint32_t maximumDepth, std::size_t openSiblings,
                                   std::uint32_t maximumFanOut) {
  if (!isUuid(destinationAgentId)) return fail(Error::InvalidCanonicalId);
  // `first(i)` is the part of the chain before index i, so each ancestor is compared only with
  // earlier ones.
  for (std::size_t i = 0; i < ancestorAgentIds.size(); ++i) {
    if (!isUuid(ancestorAgentIds[i])) return fail(Error::InvalidCanonicalId);
    if (std::ranges::count(ancestorAgentIds.first(i), ancestorAgentIds[i]) != 0) {
      return fail(Error::DuplicateIdentifier);
    }
  }
  // The maximum itself must lie from 1 to 8. A parent at depth 2 under a maximum of 3 may
  // delegate; at depth 3 it may not.
  if (maximumDepth < 1 || maximumDepth > kMaxDelegationDepth || parentDepth >= maximumDepth) {
    return fail(Error::DelegationDepthExceeded);
  }
  // With a maximum of 32, 31 open siblings still allow one more, but 32 do not.
  if (maximumFanOut < 1 || maximumFanOut > kMaxDelegationFanOut || openSiblings >= maximumFanOut) {
    return fail(Error::DelegationFanOutExceeded);
  }
  // Checked after the limits, so depth and fan-out errors are reported before a cycle.
  if (std::ranges::find(ancestorAgentIds, destinationAgentId) != ancestorAgentIds.end()) {
    return fail(Error::DelegationCycle);
  }
  return {};
}

}  // namespace orvex::divida
