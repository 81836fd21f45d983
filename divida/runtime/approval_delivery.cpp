#include "divida/runtime/approval_delivery.h"

#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"

namespace orvex::divida {
namespace {

// Brings the slot of the entry's run in line with the run's state.
Result<void> settleEntryRun(AgentPoolEntry& entry) {
  if (entry.state == nullptr || entry.scheduler == nullptr) return {};
  return settleSchedulerSlot(*entry.state, *entry.scheduler, entry.session.runId);
}

// The agent could not be answered or its answer not recorded: the process
// is given up for its run, whose slot follows. What these steps report is
// not the caller's error; the failure that led here is.
void giveUpProcess(AgentPoolEntry& entry, std::int64_t nowMs) {
  (void)recordProcessLost(runtimeSessionContextOf(entry), nowMs);
  (void)settleEntryRun(entry);
}

}  // namespace

Result<Approval> deliverApprovalDecision(AgentPool& pool, DurableState& state, std::string_view approvalId,
                                         std::int64_t nowMs) {
  const auto at = findApprovalIndex(state, approvalId);
  if (!at) return fail(Error::UnknownApproval);
  const Approval& asked = state.approvals[*at];
  if (!asked.runtimeDelivery) return asked;
  AgentPoolEntry* entry = findLivePoolEntry(pool, asked.runtimeDelivery->runtimeSessionLinkId);
  // Nobody serves the session now: the decision waits, pending delivery.
  if (entry == nullptr) return asked;
  if (entry->delegationParked || entry->delegationUnparking) return fail(Error::RuntimeSessionParked);

  // The entry answers from the state it belongs to.
  DurableState& owner = entry->state != nullptr ? *entry->state : state;
  const auto ownAt = findApprovalIndex(owner, approvalId);
  if (!ownAt) return fail(Error::UnknownApproval);
  // A copy: the steps below replace the stored approval.
  const Approval approval = owner.approvals[*ownAt];
  if (!approval.runtimeDelivery) return fail(Error::ApprovalNotRuntimeBound);
  if (!approval.runGeneration) return fail(Error::ApprovalDeliveryBindingMismatch);
  const RuntimeDelivery& delivery = *approval.runtimeDelivery;
  const AgentSessionIdentity asking{approval.runId, *approval.runGeneration, delivery.runtimeSessionLinkId,
                                    delivery.processInstanceId};
  if (compareSessionIdentity(entry->session, asking) != IdentityDifference::None) {
    return fail(Error::ApprovalDeliveryBindingMismatch);
  }
  if (approval.decision == ApprovalDecision::Pending) return fail(Error::ApprovalDecisionPending);
  const PermissionAnswer answer = permissionAnswerFor(approval.decision);

  if (auto r = beginRuntimeTurn(runtimeSessionContextOf(*entry), nowMs); !r) return fail(r.error());
  if (!entry->client) {
    giveUpProcess(*entry, nowMs);
    return fail(Error::ProcessLost);
  }

  auto answered = answerPermissionRequest(*entry->client, approval.id, answer);
  if (!answered) {
    (void)recordApprovalDelivery(owner, approval.id, entry->session.runtimeSessionId, entry->session.processInstanceId,
                                 delivery.requestPayloadBindingDigest, DeliveryOutcome::Failed, nowMs);
    giveUpProcess(*entry, nowMs);
    return fail(answered.error());
  }
  auto recorded = recordApprovalDelivery(owner, approval.id, entry->session.runtimeSessionId,
                                         entry->session.processInstanceId, answered->bindingDigest,
                                         DeliveryOutcome::Delivered, nowMs);
  if (!recorded) {
    // The agent goes on with an answer the state does not show: it must not
    // act on it unrecorded.
    (void)terminateProcessClient(*entry->client);
    giveUpProcess(*entry, nowMs);
    return fail(recorded.error());
  }
  if (auto r = settleEntryRun(*entry); !r) return fail(r.error());
  return recorded;
}

}  // namespace orvex::divida
