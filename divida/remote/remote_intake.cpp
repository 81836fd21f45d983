/*
 * Applies what a remote execution side relays (observations, transport loss, approval delivery
 * start and approval reports) to the durable state held by AgentRuntimeContext. Each handler first
 * requires context.state, then checks the forms of its parameters, then finds the bound session or
 * the approval, and only after that changes state through the runtime and run helpers. It then
 * reads the stored run, session or approval again, so the answer shows what was written.
 * Observations apply strictly in sequence: the session's executionCursor and last observation
 * digest let an exact resend of the latest one be answered without applying it twice. After a
 * change, the run's scheduler slot is settled.
 */
#include "divida/remote/remote_intake.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/observation_pump.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/restart_reconciliation.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Summary recorded when a loss moves a live run to Lost.
constexpr std::string_view kTransportLostSummary = "remote ACP execution transport lost";
constexpr std::size_t kMaxLossReasonBytes = 256;

// Absent text passes. Present text must be non-empty, at most maxBytes and free of NUL bytes; with
// a limit of 256, a 256-byte text passes and "" fails.
bool boundedText(const std::optional<std::string>& text, std::size_t maxBytes) {
  return !text || (!text->empty() && text->size() <= maxBytes && !hasNul(*text));
}

Result<void> invalid() { return fail(Error::InvalidRemoteExecution); }

// What each kind must carry and must not carry.
bool kindFieldsAllowed(const ObservationBody& o) {
  // Either request id form counts here. Having both is refused earlier in checkRuntimeObservation.
  const bool requestId = o.requestIdInteger || o.requestIdString;
  switch (o.kind) {
    case ObservationKind::AgentMessage:
      return o.text && o.stableId && o.revisionOrOffset && *o.revisionOrOffset >= 1 &&
             o.messageMutation != MessageMutationKind::None && !o.state && !o.stopReason && !requestId &&
             !o.permissionBindingDigest;
    case ObservationKind::PermissionRequest:
      return o.permissionBindingDigest && requestId && !o.state && !o.revisionOrOffset;
    case ObservationKind::State:
      return o.state && !requestId && !o.permissionBindingDigest && !o.revisionOrOffset;
    default:
      // Thought and any other kind not listed may carry none of state, request id, permission
      // digest or offset.
      return !o.state && !requestId && !o.permissionBindingDigest && !o.revisionOrOffset;
  }
}

// Reads the run first, so a missing run's error wins over a missing session's.
Result<RemoteRunSession> runAndSession(const DurableState& state, std::string_view runId, std::string_view sessionId) {
  auto run = storedRemoteRun(state, runId);
  if (!run) return fail(run.error());
  auto session = storedRemoteSession(state, sessionId);
  if (!session) return fail(session.error());
  return RemoteRunSession{std::move(*run), std::move(*session)};
}

// The braced list fills RemoteSessionParams by position, so this order must follow its member or
// parameter order.
RemoteSessionParams sessionParamsOf(const RuntimeObservation& o) {
  return {o.runId,           o.runGeneration, o.runtimeSessionId,      o.processInstanceId,
          o.sourceId,        o.streamEpoch,   o.executionBindingDigest};
}

// The preconditions of applying a new observation; the view to apply it with.
Result<RuntimeSessionContext> prepareApply(const AgentRuntimeContext& context, const RuntimeSession& session,
                                           const ObservationBody& body) {
  // Only an attached session whose backend session id equals the observation's may take it.
  // Building the view then applies the workspace policy.
  if (!session.backendSessionId) return fail(Error::RemoteExecutionNotAttached);
  if (*session.backendSessionId != body.backendSessionId) return fail(Error::RuntimeSessionMismatch);
  return buildRemoteSessionView(context, session);
}

// The session of a remote approval request, its digest compared.
Result<RuntimeSession> approvalSession(const DurableState& state, const RemoteApprovalParams& p) {
  auto session = storedRemoteSession(state, p.runtimeSessionId);
  if (!session) return fail(session.error());
  if (session->executionBindingDigest != p.executionBindingDigest) return fail(Error::ExecutionBindingMismatch);
  return session;
}

// UUID forms of the approval, session and process ids, and a lower-case hex binding digest. The
// report handler also checks the payload digest.
bool approvalFormsValid(const RemoteApprovalParams& p) {
  return isUuid(p.approvalId) && isUuid(p.runtimeSessionId) && isUuid(p.processInstanceId) &&
         isDigestHex(p.executionBindingDigest);
}

DeliveryOutcome deliveryOutcomeOf(ApprovalReportOutcome outcome) {
  switch (outcome) {
    case ApprovalReportOutcome::Delivered:
      return DeliveryOutcome::Delivered;
    case ApprovalReportOutcome::Failed:
      return DeliveryOutcome::Failed;
    case ApprovalReportOutcome::Expired:
      return DeliveryOutcome::Expired;
  }
  // Reached only for a value outside the three enumerators, which maps to Failed.
  return DeliveryOutcome::Failed;
}

// Looks the approval up by id and returns the entry at that index; UnknownApproval when there is
// none.
Result<Approval> storedApproval(const DurableState& state, std::string_view approvalId) {
  const auto at = findIndex<Approval>(state, approvalId);
  if (!at) return fail(Error::UnknownApproval);
  return state.approvals[*at];
}

}  // namespace

// Checks forms only and reads no state. The order is envelope, backend session id, text bounds,
// request id exclusivity, permission digest form, then the kind's field rules.
Result<void> checkRuntimeObservation(const RuntimeObservation& o) {
  // Sequences start at 1, so the first observation of a session with cursor 0 is 1.
  if (o.sequence < 1) return invalid();
  if (!isUuid(o.sourceId) || !isUuid(o.streamEpoch) || !isUuid(o.coordinatorId) || !isUuid(o.runId)) return invalid();
  if (o.runGeneration < 1 || !isUuid(o.runtimeSessionId) || !isUuid(o.processInstanceId)) return invalid();
  if (!isDigestHex(o.executionBindingDigest)) return invalid();
  if (o.observedAtMs < 0) return invalid();
  const ObservationBody& b = o.observation;
  if (auto safe = validateBackendSessionId(b.backendSessionId); !safe) return fail(safe.error());
  if (!boundedText(b.stableId, kMaxObservationIdBytes) || !boundedText(b.text, kMaxObservationTextBytes) ||
      !boundedText(b.stopReason, kMaxStopReasonBytes) || !boundedText(b.requestIdString, kMaxStringRequestIdBytes)) {
    return invalid();
  }
  if (b.requestIdInteger && b.requestIdString) return invalid();
  if (b.permissionBindingDigest && !isDigestHex(*b.permissionBindingDigest)) return invalid();
  if (!kindFieldsAllowed(b)) return invalid();
  return {};
}

Result<RemoteObserveResult> handleRemoteObserve(AgentRuntimeContext& context, const RuntimeObservation& observation,
                                                std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  if (auto valid = checkRuntimeObservation(observation); !valid) return fail(valid.error());
  // The session must match every envelope binding, and the observation must be addressed to this
  // installation.
  auto bound = findBoundSession(state, sessionParamsOf(observation));
  if (!bound) return fail(bound.error());
  if (observation.coordinatorId != state.installationId) return fail(Error::ExecutionCoordinatorMismatch);

  const std::string canonical = canonicalRuntimeObservation(observation);
  // The canonical text is bounded after the per-field checks; its digest is what a resend must
  // match.
  if (canonical.size() > kMaxCanonicalObservationBytes) return fail(Error::InvalidRemoteExecution);
  const std::string digest = runtimeObservationDigest(observation);

  // With cursor 4: sequence 5 applies; 6 or more gives ExecutionObservationGap; 4 with the same
  // digest returns the stored state with the replay flag true and applies nothing; 4 with another
  // digest, or 3 and below, gives ExecutionObservationReplayMismatch.
  const std::uint64_t cursor = bound->executionCursor;
  const std::uint64_t sequence = observation.sequence;
  if (sequence > cursor + 1) return fail(Error::ExecutionObservationGap);
  if (sequence != cursor + 1) {
    if (sequence == cursor && bound->executionLastObservationDigest == digest) {
      auto run = storedRemoteRun(state, observation.runId);
      if (!run) return fail(run.error());
      return RemoteObserveResult{std::move(*run), std::move(*bound), true};
    }
    return fail(Error::ExecutionObservationReplayMismatch);
  }

  // The attachment and backend session checks and the workspace policy are applied only for a new
  // observation, never for a resend.
  auto view = prepareApply(context, *bound, observation.observation);
  if (!view) return fail(view.error());
  if (auto applied = applyRuntimeObservation(*view, observation.observation, nowMs); !applied) {
    return fail(applied.error());
  }

  // The session is read again after applying, so the cursor and digest are written onto the
  // session as applyRuntimeObservation left it.
  auto after = storedRemoteSession(state, observation.runtimeSessionId);
  if (!after) return fail(after.error());
  after->executionCursor = sequence;
  after->executionLastObservationDigest = std::move(digest);
  // updatedAtMs never moves backward if nowMs lags the stored time.
  after->updatedAtMs = std::max(after->updatedAtMs, nowMs);
  if (auto stored = setRuntimeSessionState(state, *after); !stored) return fail(stored.error());
  if (auto settled = settleSchedulerSlot(state, context.scheduler, observation.runId); !settled) {
    return fail(settled.error());
  }
  auto answer = runAndSession(state, observation.runId, observation.runtimeSessionId);
  if (!answer) return fail(answer.error());
  // The flag is false here because the observation was applied, unlike the resend answer above.
  return RemoteObserveResult{std::move(answer->run), std::move(answer->session), false};
}

// A loss reason of 1 to 256 bytes without NUL is required. For a session already Closed or Lost,
// nothing changes except settling the slot, so a repeated loss report only returns the current run
// and session.
Result<RemoteRunSession> handleRemoteLost(AgentRuntimeContext& context, const RemoteLostParams& params,
                                          std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  if (params.reason.empty() || params.reason.size() > kMaxLossReasonBytes || hasNul(params.reason)) {
    return fail(Error::InvalidRemoteExecution);
  }
  const RemoteSessionParams& p = params.session;
  auto bound = findBoundSession(state, p);
  if (!bound) return fail(bound.error());

  if (bound->state != RuntimeSessionState::Closed && bound->state != RuntimeSessionState::Lost) {
    auto run = storedRemoteRun(state, p.runId);
    if (!run) return fail(run.error());
    // A pending human input request is allowed only while the run waits for the user. Such a run
    // keeps its state, while every session of the process is marked lost.
    const HumanInputRequest* pending = findPendingHumanInputRequest(state, p.runId, p.runGeneration);
    if (pending != nullptr && run->state != RunState::WaitingForUser) return fail(Error::CorruptStore);
    if (auto lost = loseRuntimeSessionsOfProcess(state, p.processInstanceId, nowMs); !lost) return fail(lost.error());
    // A terminal run stays as it is. Any other run without pending input moves to Lost with the
    // transport summary.
    if (!isTerminalRunState(run->state) && pending == nullptr) {
      auto moved = transitionRun(state, p.runId, p.runGeneration, RunState::Lost, nowMs, kTransportLostSummary);
      if (!moved) return fail(moved.error());
    }
  }
  if (auto settled = settleSchedulerSlot(state, context.scheduler, p.runId); !settled) return fail(settled.error());
  return runAndSession(state, p.runId, p.runtimeSessionId);
}

// The approval must be runtime-bound and pending delivery to exactly this session and process, and
// the session's binding digest must match. Only then does the turn begin under the view's policy
// checks.
Result<RemoteApprovalResult> handleRemoteApprovalBegin(AgentRuntimeContext& context,
                                                       const RemoteApprovalParams& params, std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  if (!approvalFormsValid(params)) return fail(Error::InvalidRemoteExecution);
  auto approval = storedApproval(state, params.approvalId);
  if (!approval) return fail(approval.error());
  if (!approval->runtimeDelivery) return fail(Error::ApprovalNotRuntimeBound);
  const RuntimeDelivery& delivery = *approval->runtimeDelivery;
  if (delivery.state != RuntimeDeliveryState::PendingDelivery ||
      delivery.runtimeSessionLinkId != params.runtimeSessionId ||
      delivery.processInstanceId != params.processInstanceId) {
    return fail(Error::ApprovalDeliveryBindingMismatch);
  }
  auto session = approvalSession(state, params);
  if (!session) return fail(session.error());
  auto view = buildRemoteSessionView(context, *session);
  if (!view) return fail(view.error());
  if (auto begun = beginRuntimeTurn(*view, nowMs); !begun) return fail(begun.error());
  // The run may have moved (waiting for approval to working).
  (void)settleSchedulerSlot(state, context.scheduler, session->runId);

  // Approval and session are read again because beginning the turn may have changed both.
  auto approvalAfter = storedApproval(state, params.approvalId);
  if (!approvalAfter) return fail(approvalAfter.error());
  auto sessionAfter = storedRemoteSession(state, params.runtimeSessionId);
  if (!sessionAfter) return fail(sessionAfter.error());
  return RemoteApprovalResult{std::move(*approvalAfter), std::move(*sessionAfter)};
}

// The request payload digest is checked as well. recordApprovalDelivery receives the session,
// process and payload bindings with the mapped outcome, and the session is read again for the
// answer.
Result<RemoteApprovalResult> handleRemoteApprovalReport(AgentRuntimeContext& context,
                                                        const RemoteApprovalParams& params, std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  if (!approvalFormsValid(params) || !isDigestHex(params.requestPayloadBindingDigest)) {
    return fail(Error::InvalidRemoteExecution);
  }
  auto session = approvalSession(state, params);
  if (!session) return fail(session.error());
  auto approval = recordApprovalDelivery(state, params.approvalId, params.runtimeSessionId, params.processInstanceId,
                                         params.requestPayloadBindingDigest, deliveryOutcomeOf(params.outcome), nowMs);
  if (!approval) return fail(approval.error());
  auto sessionAfter = storedRemoteSession(state, params.runtimeSessionId);
  if (!sessionAfter) return fail(sessionAfter.error());
  return RemoteApprovalResult{std::move(*approval), std::move(*sessionAfter)};
}

}  // namespace orvex::divida
