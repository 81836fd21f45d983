// The integrity pass over delegations and delegation joins: each delegation
// is backed by its parent run, the parent's credential binding and authority,
// its attachment and its children; each join by its parent run, its members
// and, once satisfied, its continuation run.
#include <algorithm>
#include <limits>
#include <vector>

#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/state/integrity_checks.h"
#include "divida/state/integrity_pass_steps.h"
#include "divida/records/delegation/delegation_validation.h"
#include "divida/records/delegation/join_evaluation.h"
#include "divida/records/orchestration/workflow_attachment_validation.h"
#include "divida/records/usage/credential_binding_validation.h"

namespace orvex::divida::integrity {
namespace {

// These are the states that must carry completedAtMs, as wellFormed requires.
bool isTerminal(DelegationState s) {
  return s == DelegationState::Completed || s == DelegationState::Failed || s == DelegationState::Cancelled ||
         s == DelegationState::Expired;
}

// The record's own shape (checks 1 to 8).
bool wellFormed(const Delegation& d) {
  // The context is validated first, then each of the listed IDs must be a UUID.
  if (!validateDelegationContext(d.context)) return false;
  for (const std::string* id : {&d.id, &d.sourceRoomId, &d.sourceThreadId, &d.destinationRoomId,
                                &d.destinationThreadId, &d.destinationAgentId, &d.parentRunId}) {
    if (!isUuid(*id)) return false;
  }
  if (!d.sourceAgentId || d.parentRunGeneration == 0) return false;
  // Depth equals the number of ancestors, so a delegation at depth 2 lists exactly two ancestor
  // agent IDs, and depth may not exceed the attachment limit; a parent credential binding ID is
  // required.
  if (d.depth < 1 || d.depth > kMaxAttachmentDelegationDepth || d.ancestorAgentIds.size() != d.depth ||
      !d.parentCredentialBindingId) {
    return false;
  }
  if (d.authorityAttachmentId.has_value() != d.authorityAttachmentRevision.has_value()) return false;
  // The concurrency limit must fall within the attachment range, and each child set is capped at
  // the shared set limit.
  if (d.specialistConcurrencyLimit < 1 || d.specialistConcurrencyLimit > kMaxAttachmentSpecialistConcurrency ||
      d.childTaskIds.size() > kMaxSetEntries || d.childRunIds.size() > kMaxSetEntries) {
    return false;
  }
  // A workflow step only makes sense inside a workflow run, so a step without a run is refused.
  if (d.workflowStepId && !d.workflowRunId) return false;
  // Only Quorum carries a quorum, from 1 to kMaxJoinMembers; every other policy must leave it at
  // 0.
  if (d.joinPolicy == JoinPolicy::Quorum ? d.quorumRequired < 1 || d.quorumRequired > kMaxJoinMembers
                                         : d.quorumRequired != 0) {
    return false;
  }
  // Completion is recorded exactly for terminal states and may not come before creation.
  if (d.completedAtMs.has_value() != isTerminal(d.state)) return false;
  return !d.completedAtMs || *d.completedAtMs >= d.createdAtMs;
}

// The parent's binding describes the parent run and the delegation's source.
bool parentBindingMatches(const BindingDimensions& b, const Run& parent, const Delegation& d) {
  return b.runId == parent.id && b.taskId == parent.taskId && b.workspaceId == parent.workspaceId &&
         b.roomId == d.sourceRoomId && b.threadId == d.sourceThreadId && b.agentDefinitionId == *d.sourceAgentId;
}

// The parent's authority must grant delegation to this destination agent and room, permit
// delegation at all, belong to the source agent at the binding's revision, and hold the same
// destination credential default. The delegation must also name an attachment that the authority
// holds as an AgentMayInvoke grant at the same revision.
bool authorityCovers(const OrchestrationAuthority& a, const Delegation& d, const BindingDimensions& parentBinding) {
  const DelegationGrant* grant = findDelegationGrant(a.delegationGrants, d.destinationAgentId, d.destinationRoomId);
  if (grant == nullptr || !a.permissions.delegateToAgent || a.agentDefinitionId != *d.sourceAgentId ||
      a.agentDefinitionRevision != parentBinding.agentDefinitionRevision ||
      !profileSnapshotsEqual(grant->credentialDefault, d.destinationCredentialDefault) || !d.authorityAttachmentId) {
    return false;
  }
  return std::any_of(a.workflowGrants.begin(), a.workflowGrants.end(), [&](const WorkflowGrant& g) {
    return g.authority == InvocationAuthority::AgentMayInvoke && g.attachmentId == *d.authorityAttachmentId &&
           g.attachmentRevision == *d.authorityAttachmentRevision;
  });
}

// The attachment must belong to the source agent at the binding's revision and allow this
// destination. Its depth limit must reach the delegation's depth and its concurrency must equal
// the delegation's limit exactly; inheriting parent credentials needs the attachment's consent.
bool attachmentCovers(const WorkflowAttachment& att, const Delegation& d, const BindingDimensions& parentBinding) {
  return att.agentDefinitionId == *d.sourceAgentId &&
         att.agentDefinitionRevision == parentBinding.agentDefinitionRevision &&
         attachmentAllowsDelegate(att, d.destinationAgentId, d.destinationRoomId) &&
         att.maximumDelegationDepth >= d.depth && att.maximumSpecialistConcurrency == d.specialistConcurrencyLimit &&
         (d.credentialPolicy != CredentialPolicy::InheritParent || att.allowParentCredentialInheritance);
}

// The credential profile a child's binding must carry.
CredentialProfileSnapshot expectedChildProfile(const Delegation& d, const BindingDimensions& parentBinding) {
  if (d.credentialPolicy == CredentialPolicy::DestinationDefault) return d.destinationCredentialDefault;
  // For every policy other than DestinationDefault, the child keeps the destination's agent
  // revision but takes the profile, account, region and provider from the parent's binding.
  CredentialProfileSnapshot s;
  s.agentDefinitionRevision = d.destinationCredentialDefault.agentDefinitionRevision;
  s.credentialProfileId = parentBinding.credentialProfileId;
  s.credentialProfileRevision = parentBinding.credentialProfileRevision;
  s.accountAlias = parentBinding.accountAlias;
  s.accountIdentifier = parentBinding.accountIdentifier;
  s.region = parentBinding.region;
  s.providerKind = parentBinding.providerKind;
  return s;
}

Result<void> checkChildren(const LoadLookups& l, const Delegation& d, const BindingDimensions& parentBinding) {
  // Child tasks and runs pair by position, so childTaskIds[i] goes with childRunIds[i] and the
  // lists must be the same length.
  if (!validateUuidSet(d.childTaskIds) || !validateUuidSet(d.childRunIds) ||
      d.childTaskIds.size() != d.childRunIds.size()) {
    return violation();
  }
  const CredentialProfileSnapshot expected = expectedChildProfile(d, parentBinding);
  for (std::size_t i = 0; i < d.childTaskIds.size(); ++i) {
    const Task* task = l.task(d.childTaskIds[i]);
    // The run is looked up only once its task has been found, so a missing task and a missing run
    // both end at the null test below.
    const Run* run = task == nullptr ? nullptr : l.run(d.childRunIds[i]);
    // Each child run must belong to its paired task, hang from the delegation's parent run and be
    // bound to a credential.
    if (run == nullptr || run->taskId != task->id || run->parentRunId != d.parentRunId ||
        !run->credentialBindingId) {
      return violation();
    }
    const CredentialBinding* binding = l.credentialBinding(*run->credentialBindingId);
    if (binding == nullptr) return violation();
    const BindingDimensions& b = binding->dimensions;
    // The child's binding must name this delegation and parent, describe the destination room,
    // thread and agent revision, and carry the expected profile.
    if (b.delegationId != d.id || b.parentRunId != d.parentRunId || b.roomId != d.destinationRoomId ||
        b.threadId != d.destinationThreadId || b.agentDefinitionId != d.destinationAgentId ||
        b.agentDefinitionRevision != d.destinationCredentialDefault.agentDefinitionRevision ||
        !bindingMatchesProfileSnapshot(b, expected)) {
      return violation();
    }
  }
  return {};
}

Result<void> checkWorkflowStep(const LoadLookups& l, const Delegation& d, const Run& parent) {
  const WorkflowRun* w = l.workflowRun(*d.workflowRunId);
  // The parent run must belong to the delegation's workflow run, and both must name the same
  // attachment ID and revision.
  if (w == nullptr || parent.workflowRunId != *d.workflowRunId || !d.authorityAttachmentId || !w->attachmentId ||
      !w->attachmentRevision || *w->attachmentId != *d.authorityAttachmentId ||
      *w->attachmentRevision != *d.authorityAttachmentRevision) {
    return violation();
  }
  const WorkflowDefinition* def = l.workflowDefinition(w->definitionId, w->definitionRevision);
  // wellFormed only ensures that a step implies a run, so a run without a step is refused here.
  if (def == nullptr || !d.workflowStepId) return violation();
  const auto step = std::find_if(def->steps.begin(), def->steps.end(),
                                 [&](const WorkflowStep& s) { return s.id == *d.workflowStepId; });
  // The named step must delegate to the same destination with the same join policy and quorum as
  // the delegation.
  if (step == def->steps.end() || step->kind != StepKind::DelegateToAgent ||
      step->destinationAgentId != d.destinationAgentId || step->destinationRoomId != d.destinationRoomId ||
      step->joinPolicy != d.joinPolicy || step->quorumRequired != d.quorumRequired) {
    return violation();
  }
  return {};
}

Result<void> checkDelegation(const LoadLookups& l, const Delegation& d, std::size_t position,
                             IdPositions& destinationThreads) {
  if (!wellFormed(d)) return violation();
  if (l.delegations.heldBefore(d.id, position)) return violation();
  // The ancestors must end with the source agent and must not contain the destination, so a chain
  // never delegates back to an agent already in it; back() is safe because wellFormed has required
  // at least one ancestor.
  if (!validateUuidSet(d.ancestorAgentIds) || d.ancestorAgentIds.back() != *d.sourceAgentId ||
      std::find(d.ancestorAgentIds.begin(), d.ancestorAgentIds.end(), d.destinationAgentId) !=
          d.ancestorAgentIds.end()) {
    return violation();
  }
  // The map is shared across the whole loop, so a destination thread used by two delegations fails
  // at the second.
  if (destinationThreads.addAndCheckEarlier(d.destinationThreadId, position)) return violation();
  const Run* parent = l.run(d.parentRunId);
  // Comparing the optionals requires the parent to carry the same binding ID; since wellFormed
  // required the delegation's ID, the dereference below has a value.
  if (parent == nullptr || parent->generation != d.parentRunGeneration ||
      parent->credentialBindingId != d.parentCredentialBindingId) {
    return violation();
  }
  const CredentialBinding* parentBinding = l.credentialBinding(*d.parentCredentialBindingId);
  if (parentBinding == nullptr || !parentBindingMatches(parentBinding->dimensions, *parent, d)) return violation();
  const BindingDimensions& pb = parentBinding->dimensions;
  // The authority test applies only when the parent holds an authority.
  if (parent->orchestrationAuthority && !authorityCovers(*parent->orchestrationAuthority, d, pb)) {
    return violation();
  }
  if (d.authorityAttachmentId) {
    const WorkflowAttachment* att = l.workflowAttachment(*d.authorityAttachmentId, *d.authorityAttachmentRevision);
    if (att == nullptr || !attachmentCovers(*att, d, pb)) return violation();
  }
  // A parent task ID is optional, but when present it must be the parent run's task.
  if (d.parentTaskId && *d.parentTaskId != parent->taskId) return violation();
  if (auto r = checkChildren(l, d, pb); !r) return r;
  if (d.workflowRunId) {
    if (auto r = checkWorkflowStep(l, d, *parent); !r) return r;
  }
  return {};
}

// The parent's state that a join's outcome requires, if any.
bool parentAgrees(const DelegationJoin& j, RunState parent) {
  // Pending holds the parent in its wait. Satisfied holds it while the continuation is Pending and
  // leaves it Interrupted once the continuation is Queued; any other continuation state places no
  // demand on the parent.
  switch (j.outcome) {
    case JoinOutcome::Pending:
      return parent == RunState::WaitingOnDelegation;
    case JoinOutcome::Satisfied:
      if (j.continuationState == ContinuationState::Pending) return parent == RunState::WaitingOnDelegation;
      if (j.continuationState == ContinuationState::Queued) return parent == RunState::Interrupted;
      return true;
    case JoinOutcome::Impossible:
      return parent == RunState::Failed;
    case JoinOutcome::Cancelled:
      // Cancelled with its task, or settled when its parent left the wait
      // another way. A parent that waits on delegations once more would
      // hold it beside its new join, which scheduling takes for a join that
      // should have let the parent go; no path leads there.
      return mayHaveLeftAWait(parent) && parent != RunState::WaitingOnDelegation;
    case JoinOutcome::FireAndForget:
      return true;
  }
  // Reached only for a value outside the enum, which is refused.
  return false;
}

Result<void> checkQueuedContinuation(const LoadLookups& l, const DelegationJoin& j, const Run& parent) {
  // The continuation run ID is derived rather than chosen: it must equal the name-based UUID of
  // continuationId in the continuation-run namespace.
  if (!j.continuationRunId ||
      *j.continuationRunId != nameBasedUuid(j.continuationId, kNsDelegationContinuationRun)) {
    return violation();
  }
  const Run* continuation = l.run(*j.continuationRunId);
  if (continuation == nullptr) return violation();
  // The expected generation and attempt both add one, so values at their type maxima are refused
  // rather than wrapped; for example, generation 7 and attempt 2 require a continuation at
  // generation 8, attempt 3.
  if (j.parentRunGeneration == std::numeric_limits<std::uint64_t>::max() ||
      parent.attempt == std::numeric_limits<std::uint32_t>::max()) {
    return violation();
  }
  if (!joinContinuationMatches(*continuation, parent, j) || continuation->generation != j.parentRunGeneration + 1 ||
      continuation->attempt != parent.attempt + 1) {
    return violation();
  }
  return {};
}

Result<void> checkJoin(const LoadLookups& l, const DelegationJoin& j, std::size_t position,
                       const IdPositions& firstJoinOfDelegation, std::vector<JoinMember>& members) {
  if (!isUuid(j.id) || !isUuid(j.parentRunId) || !isUuid(j.continuationId)) return violation();
  if (!validateDelegationJoinState(j)) return violation();
  if (j.parentRunGeneration == 0 || j.delegationIds.empty() || j.delegationIds.size() > kMaxJoinMembers) {
    return violation();
  }
  // Unlike a delegation, a join's quorum is bounded by its own member count: three members with a
  // quorum of 4 is refused.
  if (j.policy == JoinPolicy::Quorum ? j.quorumRequired < 1 || j.quorumRequired > j.delegationIds.size()
                                     : j.quorumRequired != 0) {
    return violation();
  }
  if (j.completedAtMs.has_value() != (j.outcome != JoinOutcome::Pending)) return violation();
  if (l.delegationJoins.heldBefore(j.id, position)) return violation();
  // Successful must be a subset of terminal, and terminal a subset of the members.
  if (!validateUuidSet(j.delegationIds) || !validateUuidSet(j.terminalDelegationIds) ||
      !validateUuidSet(j.successfulDelegationIds) || !isStringSubset(j.terminalDelegationIds, j.delegationIds) ||
      !isStringSubset(j.successfulDelegationIds, j.terminalDelegationIds)) {
    return violation();
  }
  const Run* parent = l.run(j.parentRunId);
  if (parent == nullptr || parent->generation != j.parentRunGeneration) return violation();
  if (!parentAgrees(j, parent->state)) return violation();
  if (j.continuationState == ContinuationState::Queued) {
    if (auto r = checkQueuedContinuation(l, j, *parent); !r) return r;
  }
  // The buffer is reused across joins, so it is cleared before each one is filled.
  members.clear();
  // Each member must share this join's parent run and generation, and this must be the first join
  // to list it, so a delegation listed by two joins fails at the second.
  for (const auto& id : j.delegationIds) {
    const Delegation* d = l.delegation(id);
    if (d == nullptr || d->parentRunId != j.parentRunId || d->parentRunGeneration != j.parentRunGeneration ||
        firstJoinOfDelegation.heldBefore(id, position)) {
      return violation();
    }
    members.push_back({d->id, j.parentRunGeneration, d->state});
  }
  // The evaluation uses the members' current states; a stored Pending outcome is refused once
  // those states already settle the join, while other stored outcomes are not recomputed here.
  auto evaluation = evaluateDelegationJoin(j.policy, j.quorumRequired, members, std::nullopt);
  if (!evaluation) return violation();
  if (j.outcome == JoinOutcome::Pending && evaluation->outcome != JoinOutcome::Pending) return violation();
  // Delegations listed as terminal must be in a terminal state, and those listed as successful
  // must be Completed.
  for (const auto& id : j.terminalDelegationIds) {
    const Delegation* d = l.delegation(id);
    if (d == nullptr || !isTerminal(d->state)) return violation();
  }
  for (const auto& id : j.successfulDelegationIds) {
    const Delegation* d = l.delegation(id);
    if (d == nullptr || d->state != DelegationState::Completed) return violation();
  }
  return {};
}

}  // namespace

Result<void> checkDelegations(const LoadLookups& l) {
  const auto& list = l.doc.delegations;
  // Shared across all delegations so that a destination thread can be claimed only once.
  IdPositions destinationThreads;
  destinationThreads.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto r = checkDelegation(l, list[i], i, destinationThreads); !r) return r;
  }
  return {};
}

Result<void> checkDelegationJoins(const LoadLookups& l) {
  const auto& joins = l.doc.delegationJoins;
  // The first join that lists each delegation: a delegation belongs to at
  // most one join.
  IdPositions firstJoinOfDelegation;
  // The map is built over every join before any join is checked, so each membership test can see
  // every join's first claim.
  for (std::size_t i = 0; i < joins.size(); ++i) {
    for (const auto& id : joins[i].delegationIds) firstJoinOfDelegation.add(id, i);
  }
  std::vector<JoinMember> members;
  // A join has at most kMaxJoinMembers members, so one reservation serves every join.
  members.reserve(kMaxJoinMembers);
  for (std::size_t i = 0; i < joins.size(); ++i) {
    if (auto r = checkJoin(l, joins[i], i, firstJoinOfDelegation, members); !r) return r;
  }
  return {};
}

}  // namespace orvex::divida::integrity
