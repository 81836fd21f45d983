/*
 * Checks a workflow proposal's own form, and whether an approval record names exactly that
 * proposal. Ids are checked before revision and times, so a proposal that breaks both kinds of
 * rule reports InvalidUuid.
 */
#include "divida/records/delegation/workflow_proposal_validation.h"

#include "common/uuid.h"

namespace orvex::divida {

Result<void> validateWorkflowProposal(const WorkflowProposal& p) {
  if (!isUuid(p.proposalId) || !isUuid(p.workflowRunId) || !isUuid(p.parentRunId) || !isUuid(p.attachmentId)) {
    return fail(Error::InvalidUuid);
  }
  // Request time 0 with expiry 1 passes. An expiry equal to the request fails, and so does
  // revision 0.
  if (p.attachmentRevision == 0 || p.requestedAtMs < 0 || p.expiresAtMs <= p.requestedAtMs) {
    return fail(Error::InvalidEventEnvelope);
  }
  return {};
}

bool sameWorkflowProposal(const WorkflowProposal& p, const Approval& a) {
  if (!a.workflowProposal) return false;
  const WorkflowInvocation& invocation = *a.workflowProposal;
  return a.id == p.proposalId && a.runId == p.parentRunId && invocation.workflowRunId == p.workflowRunId &&
         invocation.attachmentId == p.attachmentId && invocation.attachmentRevision == p.attachmentRevision &&
         a.requestedAtMs == p.requestedAtMs && a.expiresAtMs.has_value() && *a.expiresAtMs == p.expiresAtMs;
}

}  // namespace orvex::divida
