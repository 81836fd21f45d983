/*
 * Checks that a binding-dimension filter is well formed and tests a record's dimensions against
 * it. validateDimensionFilter checks each present value by its kind: uuid ids, revisions of at
 * least 1, bounded metadata texts, and the session id's own validator. dimensionsMatchFilter is
 * one conjunction of per-dimension comparisons in which every absent filter entry passes. A new
 * dimension has to be added to both functions.
 */
#include "divida/usage/dimension_filter.h"

#include "common/uuid.h"
#include "divida/records/usage/credential_binding_validation.h"

namespace orvex::divida {
namespace {

// This overload serves dimensions the record always carries: plain equality once the filter is
// present.
template <typename T>
bool filterMatches(const std::optional<T>& filter, const T& value) {
  return !filter || *filter == value;
}

// This overload serves dimensions the record may lack: a present filter never matches an absent
// value.
template <typename T>
bool filterMatches(const std::optional<T>& filter, const std::optional<T>& value) {
  return !filter || (value && *filter == *value);
}

bool optionalIdValid(const std::optional<std::string>& id) { return !id || isUuid(*id); }

// Revision 0 is refused, because revisions start at 1.
bool optionalRevisionValid(const std::optional<std::uint64_t>& revision) { return !revision || *revision >= 1; }

// Only whether validateMetadataText succeeds counts; the value it returns is discarded.
bool optionalMetadataValid(const std::optional<std::string>& text, std::size_t max) {
  return !text || validateMetadataText(*text, max).has_value();
}

}  // namespace

bool validateDimensionFilter(const BindingDimensionFilter& q) {
  // All thirteen id dimensions go through one loop over member pointers. providerKind has no check
  // in this function.
  for (const auto* id : {&q.credentialProfileId, &q.agentDefinitionId, &q.roomId, &q.threadId, &q.taskId, &q.runId,
                         &q.workflowDefinitionId, &q.workflowRunId, &q.delegationId, &q.parentRunId, &q.workspaceId,
                         &q.executionHostId, &q.runtimeSessionLinkId}) {
    if (!optionalIdValid(*id)) return false;
  }
  if (!optionalRevisionValid(q.credentialProfileRevision) || !optionalRevisionValid(q.agentDefinitionRevision) ||
      !optionalRevisionValid(q.workflowDefinitionRevision)) {
    return false;
  }
  if (!optionalMetadataValid(q.accountAlias, kMaxAccountAliasBytes) ||
      !optionalMetadataValid(q.accountIdentifier, kMaxAccountIdentifierBytes) ||
      !optionalMetadataValid(q.model, kMaxModelBytes) || !optionalMetadataValid(q.region, kMaxRegionBytes) ||
      !optionalMetadataValid(q.workflowStepId, kMaxWorkflowStepIdBytes)) {
    return false;
  }
  // The session id has its own validator, not the uuid or metadata check.
  return !q.zuzaSessionId || validateZuzaSessionId(*q.zuzaSessionId).has_value();
}

bool dimensionsMatchFilter(const BindingDimensions& d, const BindingDimensionFilter& q) {
  // Each field picks the overload by whether its BindingDimensions member is optional, and &&
  // stops at the first mismatch.
  return filterMatches(q.credentialProfileId, d.credentialProfileId) &&
         filterMatches(q.credentialProfileRevision, d.credentialProfileRevision) &&
         filterMatches(q.accountAlias, d.accountAlias) && filterMatches(q.accountIdentifier, d.accountIdentifier) &&
         filterMatches(q.agentDefinitionId, d.agentDefinitionId) &&
         filterMatches(q.agentDefinitionRevision, d.agentDefinitionRevision) && filterMatches(q.roomId, d.roomId) &&
         filterMatches(q.threadId, d.threadId) && filterMatches(q.taskId, d.taskId) &&
         filterMatches(q.runId, d.runId) && filterMatches(q.workflowDefinitionId, d.workflowDefinitionId) &&
         filterMatches(q.workflowDefinitionRevision, d.workflowDefinitionRevision) &&
         filterMatches(q.workflowRunId, d.workflowRunId) && filterMatches(q.workflowStepId, d.workflowStepId) &&
         filterMatches(q.delegationId, d.delegationId) && filterMatches(q.parentRunId, d.parentRunId) &&
         filterMatches(q.workspaceId, d.workspaceId) && filterMatches(q.executionHostId, d.executionHostId) &&
         filterMatches(q.runtimeSessionLinkId, d.runtimeSessionLinkId) &&
         filterMatches(q.zuzaSessionId, d.zuzaSessionId) && filterMatches(q.model, d.model) &&
         filterMatches(q.providerKind, d.providerKind) && filterMatches(q.region, d.region);
}

}  // namespace orvex::divida
