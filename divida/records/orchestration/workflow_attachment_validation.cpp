/*
 * Checks a workflow attachment revision against its rules in a fixed order, and answers the two
 * questions of delegation reach. validateWorkflowAttachment checks, in turn, the record ids, the
 * bounds, trigger kind repetition, the two allow lists and the optional policy ids. It stops at
 * the first failure, so the error returned depends on that order. attachmentAllowsDelegate and
 * findDelegationGrant are separate lookups over a given attachment or grant list.
 */
#include "divida/records/orchestration/workflow_attachment_validation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/uuid.h"

namespace orvex::divida {
namespace {

// Each entry canonical (InvalidCanonicalId) and not equal to an earlier one
// (DuplicateIdentifier), checked entry by entry in list order. Lists are at
// most 64 long, so the pairwise test is cheap.
Result<void> validateIdList(const std::vector<std::string>& ids) {
  // The canonical check of an entry comes before its comparison with earlier entries, so {A, bad,
  // A} reports InvalidCanonicalId while {A, A, bad} reports DuplicateIdentifier.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isUuid(ids[i])) return fail(Error::InvalidCanonicalId);
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return fail(Error::DuplicateIdentifier);
    }
  }
  return {};
}

// The allow-list lengths are checked here, before any entry is read, so 65 malformed rooms fail as
// InvalidWorkflowAttachment. Revisions, timeout and concurrent invocations must be nonzero; depth,
// fan-out and specialist concurrency must lie between 1 and their limits.
bool withinBounds(const WorkflowAttachment& a) {
  return a.revision != 0 && a.agentDefinitionRevision != 0 && a.workflowDefinitionRevision != 0 &&
         !a.displayName.empty() && a.displayName.size() <= kMaxAttachmentDisplayNameBytes &&
         !a.intentDescription.empty() && a.intentDescription.size() <= kMaxAttachmentIntentDescriptionBytes &&
         !a.triggerKinds.empty() && a.triggerKinds.size() <= kMaxAttachmentTriggerKinds &&
         !a.inputSchemaJson.empty() && a.inputSchemaJson.size() <= kMaxAttachmentInputSchemaBytes &&
         isLowercaseHexDigest(a.inputSchemaDigest) &&
         a.allowedDestinationRoomIds.size() <= kMaxAttachmentAllowListEntries &&
         a.allowedDelegateAgentIds.size() <= kMaxAttachmentAllowListEntries &&
         a.maximumSpecialistConcurrency >= 1 && a.maximumSpecialistConcurrency <= kMaxAttachmentSpecialistConcurrency &&
         a.maximumDelegationFanOut >= 1 && a.maximumDelegationFanOut <= kMaxAttachmentDelegationFanOut &&
         a.maximumDelegationDepth >= 1 && a.maximumDelegationDepth <= kMaxAttachmentDelegationDepth &&
         a.timeoutSeconds != 0 && a.maximumConcurrentInvocations != 0;
}

// A presence table finds a repeat in one pass, reading the list through its const reference
// without sorting a copy.
bool hasRepeatedTriggerKind(const std::vector<WorkflowTriggerKind>& kinds) {
  // Indexed by the stored byte, so any value has its slot.
  std::array<bool, 256> seen{};
  for (const WorkflowTriggerKind kind : kinds) {
    const auto index = static_cast<std::size_t>(kind);
    if (seen[index]) return true;
    seen[index] = true;
  }
  return false;
}

// Exact byte comparison, so an upper-case id does not match its lower-case form.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

}  // namespace

Result<void> validateWorkflowAttachment(const WorkflowAttachment& a) {
  // The three record ids are checked before any bound, so a malformed id is reported even when a
  // revision is also 0.
  if (!isUuid(a.id) || !isUuid(a.agentDefinitionId) || !isUuid(a.workflowDefinitionId)) {
    return fail(Error::InvalidCanonicalId);
  }
  if (!withinBounds(a)) return fail(Error::InvalidWorkflowAttachment);
  if (hasRepeatedTriggerKind(a.triggerKinds)) return fail(Error::DuplicateValue);
  if (auto r = validateIdList(a.allowedDelegateAgentIds); !r) return r;
  if (auto r = validateIdList(a.allowedDestinationRoomIds); !r) return r;
  // Pointers to the four optionals avoid copying them; an absent id passes, while a present one,
  // even an empty one, must pass isUuid.
  for (const std::optional<std::string>* policy :
       {&a.credentialPolicyId, &a.placementPolicyId, &a.workspacePolicyId, &a.budgetPolicyId}) {
    if (policy->has_value() && !isUuid(**policy)) return fail(Error::InvalidCanonicalId);
  }
  return {};
}

bool attachmentAllowsDelegate(const WorkflowAttachment& a, std::string_view agentId, std::string_view roomId) {
  // All four conditions must hold, so empty allow lists reach no delegate.
  return a.enabled && a.invocationAuthority == InvocationAuthority::AgentMayInvoke &&
         contains(a.allowedDelegateAgentIds, agentId) && contains(a.allowedDestinationRoomIds, roomId);
}

const DelegationGrant* findDelegationGrant(std::span<const DelegationGrant> grants,
                                           std::string_view destinationAgentId,
                                           std::string_view destinationRoomId) {
  // Linear scan in list order; the first grant matching both ids is returned even when later
  // grants repeat it.
  for (const DelegationGrant& grant : grants) {
    if (grant.destinationAgentId == destinationAgentId && grant.destinationRoomId == destinationRoomId) {
      return &grant;
    }
  }
  return nullptr;
}

}  // namespace orvex::divida
