#include "divida/runtime/observation_pump.h"

#include <algorithm>
#include <utility>

#include "divida/records/record_validators.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/runtime_messages.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_change.h"
#include "divida/usage/usage_ingestion.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using enum RuntimeSessionState;

constexpr std::string_view kCancelledStopReason = "cancelled";
constexpr std::string_view kAgentCompletionSummary = "ACP runtime observation";

Result<void> notAuthorized() { return fail(Error::RuntimeObservationNotAuthorized); }

bool isOneOf(RuntimeSessionState s, std::initializer_list<RuntimeSessionState> states) {
  for (RuntimeSessionState candidate : states) {
    if (s == candidate) return true;
  }
  return false;
}

// What an agent may stream during a turn. A cancelling session still
// belongs to the turn: agents go on sending updates after session/cancel
// until they answer the prompt, and the turn must end cancelled, not with
// the agent ended for it.
bool streamsInTurn(RuntimeSessionState cur) { return isOneOf(cur, {Running, RequiresAction, Cancelling}); }

bool hasStopReason(const ObservationBody& o, std::string_view text) { return o.stopReason && *o.stopReason == text; }

UsageObservationTarget usageTargetOf(const RuntimeSessionContext& c) {
  UsageObservationTarget target;
  target.runId = c.session.runId;
  target.runtimeSessionId = c.session.runtimeSessionId;
  target.processInstanceId = c.session.processInstanceId;
  if (c.backendSessionId) target.expectedBackendSessionId = *c.backendSessionId;
  return target;
}

// The values of the stored records that the kinds below decide on; copied,
// because every store may move the tables.
struct Current {
  RuntimeSessionState session = Starting;
  bool cancellationRequested = false;
  std::int64_t sessionUpdatedAtMs = 0;
  RunState run = RunState::Queued;
};

Result<Current> checkIdentity(const RuntimeSessionContext& c, const ObservationBody& o) {
  const DurableState& state = *c.state;
  const std::string_view bound = c.backendSessionId ? std::string_view(*c.backendSessionId) : std::string_view();
  if (o.backendSessionId != bound) return fail(Error::RuntimeSessionMismatch);
  const auto sessionAt = findIndex<RuntimeSession>(state, c.session.runtimeSessionId);
  if (!sessionAt) return fail(Error::RuntimeIntentMissing);
  const auto runAt = findIndex<Run>(state, c.session.runId);
  if (!runAt) return fail(Error::UnknownRun);
  const RuntimeSession& record = state.runtimeSessions[*sessionAt];
  const Run& run = state.runs[*runAt];
  const AgentSessionIdentity stored{record.runId, record.runGeneration, record.id, record.processInstanceId};
  if (compareSessionIdentity(c.session, stored) != IdentityDifference::None) {
    return fail(Error::RuntimeSessionMismatch);
  }
  if (record.backendId != c.backendId || record.backendSessionId != c.backendSessionId) {
    return fail(Error::RuntimeSessionMismatch);
  }
  if (!record.negotiatedProtocolVersion || record.negotiatedProtocolVersion != c.negotiatedProtocolVersion ||
      record.terminalMode != c.terminalMode) {
    return fail(Error::RuntimeSessionMismatch);
  }
  if (compareRunIdentity(c.session.runId, c.session.runGeneration, run.id, run.generation) !=
      IdentityDifference::None) {
    return fail(Error::StaleRunGeneration);
  }
  return Current{record.state, record.cancellationRequested, record.updatedAtMs, run.state};
}

Result<void> advanceRun(const RuntimeSessionContext& c, RunState target, std::int64_t nowMs) {
  return advanceRunFromRuntime(*c.state, c.session.runId, c.session.runGeneration, target, nowMs);
}

Result<void> publish(const RuntimeSessionContext& c, RuntimeSessionState next, bool requested, bool confirmed,
                     std::int64_t nowMs) {
  auto published = publishClientSessionState(c, next, requested, confirmed, nowMs);
  if (!published) return fail(published.error());
  return {};
}

Result<void> applyAgentMessage(const RuntimeSessionContext& c, const ObservationBody& o, const Current& cur,
                               std::int64_t nowMs) {
  if (!o.stableId || !o.revisionOrOffset || !o.text || o.messageMutation == MessageMutationKind::None) {
    return fail(Error::InvalidRuntimeMessage);
  }
  // A chunk longer than a whole message can hold goes past the bound just
  // as the chunks that overflow it do, and is dropped like them.
  if (o.text->size() > kMaxRuntimeMessageTextBytes) return {};
  AgentMessageObservation message;
  message.runtimeSessionId = c.session.runtimeSessionId;
  message.runId = c.session.runId;
  message.runGeneration = c.session.runGeneration;
  message.runtimeMessageId = *o.stableId;
  message.revisionOrOffset = *o.revisionOrOffset;
  message.chunk = *o.text;
  message.observedAtMs = nowMs;
  message.kind = o.messageMutation == MessageMutationKind::Upsert ? RuntimeMessageMutationKind::Upsert
                                                                  : RuntimeMessageMutationKind::Append;
  auto applied = applyAgentMessageObservation(*c.state, message);
  if (applied) return {};
  // The message table keeps no chunk of a cancelled turn; the chunk is
  // dropped rather than taken as a fault of the agent.
  if (cur.session == Cancelling && applied.error() == Error::RuntimeMessageNotAuthorized) return {};
  // A message keeps at most 16 KiB and 1,024 changes. A longer reply is the
  // agent doing its work, not a fault: the message keeps what fit and the
  // chunks beyond the bound are dropped, instead of ending the agent and
  // losing the run over the length of its answer.
  if (applied.error() == Error::RuntimeMessageTooLarge || applied.error() == Error::RuntimeMessageMutationLimit) {
    return {};
  }
  return fail(applied.error());
}

Result<void> applyPermissionRequest(const RuntimeSessionContext& c, const ObservationBody& o, const Current& cur,
                                    std::int64_t nowMs) {
  if (!policyAllowsAction(o.approvalActionKind, c.filesystemWrite, c.externalMutation)) {
    return fail(Error::RuntimePermissionDenied);
  }
  auto binding = permissionBindingIdForContext(c, o);
  if (!binding) return fail(binding.error());
  const bool known = findIndex<Approval>(*c.state, binding->bindingId).has_value();
  // A repeat of a stored request may come while the session already waits.
  if (!known && cur.session != Running) return notAuthorized();
  if (cur.run != RunState::Working && cur.run != RunState::WaitingForApproval) return notAuthorized();
  if (auto stored = requestRuntimeApproval(c, o, nowMs); !stored) return fail(stored.error());
  if (auto r = advanceRun(c, RunState::WaitingForApproval, nowMs); !r) return r;
  return publish(c, RequiresAction, false, false, nowMs);
}

bool stateAccepted(RuntimeSessionState s, const ObservationBody& o, const Current& cur, bool open, bool bound) {
  if (bound && isOneOf(s, {Starting, Ready, Running})) return false;
  if (bound && s == Idle) return isOneOf(cur.session, {RequiresAction, Idle}) && cur.run == RunState::WaitingForUser;
  const bool cancellationUnderway =
      cur.cancellationRequested && cur.session == Cancelling && cur.run == RunState::Cancelling;
  switch (s) {
    case Starting:
      return false;
    case Ready:
      return isOneOf(cur.session, {Starting, Ready});
    case Running:
      return cur.session == Running && (cur.run == RunState::Working || cur.run == RunState::WaitingForApproval);
    case RequiresAction:
      return (open || bound) && isOneOf(cur.session, {Running, RequiresAction});
    case Idle:
      if (!o.stopReason) return cur.session == Running;
      // An agent told that a permission was cancelled (declined, or its
      // approval expired) may end the turn "cancelled" although nobody
      // cancelled it; that stop reason then has no class of its own.
      if (*o.stopReason == kCancelledStopReason && cur.cancellationRequested) return cancellationUnderway;
      return cur.session == Running && cur.run == RunState::Working;
    case Cancelling:
      return cancellationUnderway;
    case Closing:
    case Closed:
      return o.origin == ObservationOrigin::Host && cur.session == Closing;
    case Lost:
      return o.origin == ObservationOrigin::Host;
  }
  return false;
}

Result<void> applyStateObservation(const RuntimeSessionContext& c, const ObservationBody& o, const Current& cur,
                                   std::int64_t nowMs) {
  if (!o.state) return {};
  const RuntimeSessionState s = *o.state;
  DurableState& state = *c.state;
  const bool open = findOpenRuntimeApproval(state, c.session.runtimeSessionId, c.session.processInstanceId).has_value();
  const bool bound = hasExecutionBinding(state, c.session.runId, c.session.runGeneration);
  // Only a requested cancellation makes a "cancelled" turn cancel the run.
  const bool cancelledTurn = s == Idle && hasStopReason(o, kCancelledStopReason) && cur.cancellationRequested;

  if (open && bound) return fail(Error::CorruptStore);
  if (open && !isOneOf(s, {RequiresAction, Cancelling, Lost}) && !cancelledTurn) return notAuthorized();
  if (!stateAccepted(s, o, cur, open, bound)) return notAuthorized();

  if (s == Idle && !bound && o.stopReason && isSuccessStopReason(*o.stopReason)) {
    if (auto r = recordUnknownTurnUsage(state, usageTargetOf(c), nowMs); !r) return r;
    auto moved = transitionRun(state, c.session.runId, c.session.runGeneration, RunState::Succeeded, nowMs,
                               kAgentCompletionSummary, LatestAgentMessageFinalization{c.session.runtimeSessionId});
    if (!moved) return fail(moved.error());
    return {};
  }

  if (auto r = publish(c, s, s == Cancelling, cancelledTurn, nowMs); !r) return r;

  switch (s) {
    case Starting:
    case Ready:
    case Closing:
    case Closed:
      return {};
    case Running:
      return advanceRun(c, RunState::Working, nowMs);
    case RequiresAction:
      if (bound) return {};
      return advanceRun(c, RunState::WaitingForApproval, nowMs);
    case Idle:
      if (o.stopReason && !bound) {
        if (auto r = recordUnknownTurnUsage(state, usageTargetOf(c), nowMs); !r) return r;
      }
      if (cancelledTurn) return advanceRun(c, RunState::Cancelled, nowMs);
      if (o.stopReason && isFailureStopReason(*o.stopReason)) return advanceRun(c, RunState::Failed, nowMs);
      return {};
    case Cancelling:
      return advanceRun(c, RunState::Cancelling, nowMs);
    case Lost:
      if (bound) return {};
      return o.lossScope == LossScope::Process ? recordProcessLost(c, nowMs) : loseRuntimeSession(c, nowMs);
  }
  return {};
}

// The agent cannot be trusted any more: it is ended, its loss recorded for
// the run, and the run's scheduler slot brought in line. Their own failures
// change nothing about that and are not reported.
void endAgentForFault(AgentPoolEntry& entry, const RuntimeSessionContext& context, Scheduler& scheduler,
                      std::int64_t nowMs) {
  (void)terminateProcessClient(*entry.client);
  (void)recordProcessLost(context, nowMs);
  (void)settleSchedulerSlot(*context.state, scheduler, entry.session.runId);
}

// The queue of the entry's bound session, after the owner check.
Result<ClientSession*> boundSession(AgentPoolEntry& entry) {
  if (auto owner = checkProcessOwner(*entry.client); !owner) return fail(owner.error());
  const auto at = findClientSession(entry.client->sessions, *entry.boundBackendSessionId);
  if (!at) return fail(Error::UnknownSession);
  return &entry.client->sessions[*at];
}

// Takes the oldest queued observation; the queue must not be empty.
AgentObservation takeFirst(ClientSession& session) {
  AgentObservation first = std::move(session.observations.front());
  session.observations.erase(session.observations.begin());
  session.queuedBytes -= std::min(session.queuedBytes, first.accountedSize);
  return first;
}

// Answers an agent's permission request with the cancelled outcome
// directly on the record, as a process being taken back from a delegation
// has no approval to answer from.
Result<void> cancelUnparkedPermission(ProcessClient& client, const ObservationBody& o) {
  const auto id = requestIdOf(o);
  if (!id) return fail(Error::UnknownPermissionRequest);
  PermissionRequestRecord* record = findPermissionRecord(client, *id);
  if (record == nullptr) return fail(Error::UnknownPermissionRequest);
  if (record->answered) return fail(Error::PermissionAlreadyAnswered);
  auto line = writePermissionReply(*id, std::nullopt, false);
  if (!line) return fail(line.error());
  if (auto written = writeFrameToAgent(client, *line); !written) return written;
  if (PermissionRequestRecord* again = findPermissionRecord(client, *id)) again->answered = true;
  return {};
}

Result<std::uint64_t> pumpUnparking(AgentPoolEntry& entry, DurableState& state, const RuntimeSessionContext& context,
                                    std::int64_t nowMs) {
  std::uint64_t count = 0;
  for (;;) {
    auto session = boundSession(entry);
    if (!session) return fail(session.error());
    if ((*session)->observations.empty()) {
      if (entry.client->lost) {
        if (auto lost = losePoolEntryProcess(entry, state, nowMs); !lost) return fail(lost.error());
      }
      return count;
    }
    const AgentObservation taken = takeFirst(**session);
    ++count;
    const ObservationBody& o = taken.body;

    const auto runAt = findIndex<Run>(state, entry.session.runId);
    if (!runAt) return fail(Error::UnknownRun);
    const Run& run = state.runs[*runAt];
    if (compareRunIdentity(entry.session.runId, entry.session.runGeneration, run.id, run.generation) !=
        IdentityDifference::None) {
      return fail(Error::StaleRunGeneration);
    }
    const bool isState = o.kind == ObservationKind::State && o.state.has_value();
    if (isState && isOneOf(*o.state, {Idle, Lost}) && run.state == RunState::Cancelling) {
      if (auto r = applyRuntimeObservation(context, o, nowMs); !r) return fail(r.error());
      continue;
    }
    if (o.kind == ObservationKind::PermissionRequest) {
      if (auto r = cancelUnparkedPermission(*entry.client, o); !r) return fail(r.error());
      continue;
    }
    if ((isState && isOneOf(*o.state, {Idle, Closed, Lost})) || o.kind == ObservationKind::ProtocolFault) {
      (void)terminateProcessClient(*entry.client);
      if (auto lost = losePoolEntryProcess(entry, state, nowMs); !lost) return fail(lost.error());
      return count;
    }
    // Anything else the delegation's turn reported is no longer the run's.
  }
}

}  // namespace

bool isSuccessStopReason(std::string_view text) {
  return text == "end_turn" || text == "completed" || text == "stop_sequence";
}

bool isFailureStopReason(std::string_view text) {
  return text == "error" || text == "failed" || text == "refusal" || text == "max_tokens" ||
         text == "max_turn_requests";
}

std::optional<Approval> findOpenRuntimeApproval(const DurableState& state, std::string_view runtimeSessionId,
                                                std::string_view processInstanceId) {
  for (const Approval& approval : state.approvals) {
    if (!approval.runtimeDelivery) continue;
    const RuntimeDelivery& delivery = *approval.runtimeDelivery;
    if (delivery.runtimeSessionLinkId != runtimeSessionId || delivery.processInstanceId != processInstanceId) {
      continue;
    }
    if (approval.decision != ApprovalDecision::Pending && delivery.state == RuntimeDeliveryState::Delivered) continue;
    return approval;
  }
  return std::nullopt;
}

Result<void> applyRuntimeObservation(const RuntimeSessionContext& context, const ObservationBody& observation,
                                     std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  // One change: an observation whose later part fails (a run that cannot
  // follow its session, a message that cannot be stored) leaves nothing of
  // its earlier parts behind.
  return withChange(*context.state, [&](StateChange&) -> Result<void> {
    auto current = checkIdentity(context, observation);
    if (!current) return fail(current.error());
    const Current& cur = *current;
    // A wall clock that stepped back must not make the session's next
    // version older than the stored one.
    nowMs = std::max(nowMs, cur.sessionUpdatedAtMs);

    switch (observation.kind) {
      case ObservationKind::SessionReady:
        if (!isOneOf(cur.session, {Starting, Ready})) return notAuthorized();
        return publish(context, Ready, false, false, nowMs);
      case ObservationKind::AgentMessage:
        if (!streamsInTurn(cur.session)) return notAuthorized();
        return applyAgentMessage(context, observation, cur, nowMs);
      case ObservationKind::PermissionRequest:
        return applyPermissionRequest(context, observation, cur, nowMs);
      case ObservationKind::State:
        return applyStateObservation(context, observation, cur, nowMs);
      case ObservationKind::Usage:
        if (!streamsInTurn(cur.session) && cur.session != Idle) return notAuthorized();
        return recordUsageObservation(*context.state, usageTargetOf(context), observation, nowMs);
      case ObservationKind::ProtocolFault:
        return fail(Error::RuntimeProtocolFault);
      case ObservationKind::UserMessageAck:
      case ObservationKind::Thought:
      case ObservationKind::Plan:
      case ObservationKind::ToolCall:
      case ObservationKind::ToolCallUpdate:
      case ObservationKind::DisplayTerminal:
      case ObservationKind::AvailableCommands:
      case ObservationKind::ConfigurationUpdate:
        // Shown to whoever watches the agent; nothing of it is stored.
        if (!streamsInTurn(cur.session)) return notAuthorized();
        return {};
    }
    return notAuthorized();
  });
}

Result<std::uint64_t> pumpProcessClient(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                        std::int64_t nowMs) {
  if (!entry.boundBackendSessionId) return 0;
  if (entry.client == nullptr) return fail(Error::ProcessLost);
  const RuntimeSessionContext context = runtimeSessionContextOf(entry, state);
  if (entry.delegationUnparking) return pumpUnparking(entry, state, context, nowMs);

  std::uint64_t count = 0;
  for (;;) {
    auto session = boundSession(entry);
    if (!session) return fail(session.error());
    if ((*session)->observations.empty()) return count;
    const AgentObservation taken = takeFirst(**session);
    ++count;
    const ObservationBody& o = taken.body;

    if (o.kind == ObservationKind::PermissionRequest) {
      auto binding = permissionBindingId(entry.session, o);
      if (!binding) return fail(binding.error());
      // permissionBindingId has seen the request id.
      const AcpRequestId requestId = *requestIdOf(o);
      if (auto r = bindPermissionRequest(*entry.client, requestId, binding->bindingId, binding->bindingDigest); !r) {
        return fail(r.error());
      }
      if (!policyAllowsAction(o.approvalActionKind, entry.policy.filesystemWrite, entry.policy.externalMutation)) {
        // Refused by the launch policy: the agent hears so at once and goes on.
        auto answered = answerPermissionRequest(*entry.client, binding->bindingId, PermissionAnswer::Cancel);
        if (!answered) return fail(answered.error());
        continue;
      }
      if (auto applied = applyRuntimeObservation(context, o, nowMs); !applied) {
        (void)answerPermissionRequest(*entry.client, binding->bindingId, PermissionAnswer::Cancel);
        endAgentForFault(entry, context, scheduler, nowMs);
        return fail(applied.error());
      }
      continue;
    }

    if (auto applied = applyRuntimeObservation(context, o, nowMs); !applied) {
      endAgentForFault(entry, context, scheduler, nowMs);
      return fail(applied.error());
    }
    if (entry.pushSink != nullptr) entry.pushSink->traceObservation(entry, o, nowMs);
  }
}

Result<void> losePoolEntryProcess(AgentPoolEntry& entry, DurableState& state, std::int64_t nowMs) {
  const RuntimeSessionContext context = runtimeSessionContextOf(entry, state);
  auto expired = expireRuntimeApprovals(context, nowMs);
  auto lost = loseRuntimeSessionsOfProcess(state, entry.session.processInstanceId, nowMs);
  if (!expired) return fail(expired.error());
  if (!lost) return fail(lost.error());
  return {};
}

}  // namespace orvex::divida
