#include "divida/runtime/approval_delivery.h"

#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The agent could not be answered or its answer not recorded: the process
// is given up for its run, whose slot follows. What these steps report is
// not the caller's error; the failure that led here is.
void giveUpProcess(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::int64_t nowMs) {
  (void)recordProcessLost(runtimeSessionContextOf(entry, state), nowMs);
  (void)settleSchedulerSlot(state, scheduler, entry.session.runId);
}

}  // namespace

Result<Approval> deliverApprovalDecision(AgentPool& pool, DurableState& state, Scheduler& scheduler,
                                         std::string_view approvalId, std::int64_t nowMs) {
  const auto at = findIndex<Approval>(state, approvalId);
  if (!at) return fail(Error::UnknownApproval);
  const Approval& asked = state.approvals[*at];
  if (!asked.runtimeDelivery) return asked;
  AgentPoolEntry* entry = findLivePoolEntry(pool, asked.runtimeDelivery->runtimeSessionLinkId);
  // Nobody serves the session now: the decision waits, pending delivery.
  if (entry == nullptr) return asked;
  if (entry->delegationParked || entry->delegationUnparking) return fail(Error::RuntimeSessionParked);

  // A copy: the steps below replace the stored approval.
  const Approval approval = asked;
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

  if (auto r = beginRuntimeTurn(runtimeSessionContextOf(*entry, state), nowMs); !r) return fail(r.error());
  if (!entry->client) {
    giveUpProcess(*entry, state, scheduler, nowMs);
    return fail(Error::ProcessLost);
  }

  auto answered = answerPermissionRequest(*entry->client, approval.id, answer);
  if (!answered) {
    (void)recordApprovalDelivery(state, approval.id, entry->session.runtimeSessionId, entry->session.processInstanceId,
                                 delivery.requestPayloadBindingDigest, DeliveryOutcome::Failed, nowMs);
    giveUpProcess(*entry, state, scheduler, nowMs);
    return fail(answered.error());
  }
  auto recorded = recordApprovalDelivery(state, approval.id, entry->session.runtimeSessionId,
                                         entry->session.processInstanceId, answered->bindingDigest,
                                         DeliveryOutcome::Delivered, nowMs);
  if (!recorded) {
    // The agent goes on with an answer the state does not show: it must not
    // act on it unrecorded.
    (void)terminateProcessClient(*entry->client);
    giveUpProcess(*entry, state, scheduler, nowMs);
    return fail(recorded.error());
  }
  if (auto r = settleSchedulerSlot(state, scheduler, entry->session.runId); !r) return fail(r.error());
  return recorded;
}

}  // namespace orvex::divida
