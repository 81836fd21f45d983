#include "divida/execution/execution_pump.h"

#include <algorithm>
#include <string>

#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/permission_requests.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kPromptFailedStopReason = "error";

enum class Relay : std::uint8_t { Done, Blocked };

AgentSessionIdentity identityOf(const ExecutionRuntime& runtime) {
  const ExecutionBinding& b = runtime.binding;
  return AgentSessionIdentity{b.runId, b.runGeneration, b.runtimeSessionId, b.processInstanceId};
}

std::size_t backlogOf(const ExecutionRuntime& runtime) {
  if (!runtime.backendSessionId) return 0;
  const ProcessClient& client = *runtime.process;
  const auto at = findClientSession(client.sessions, *runtime.backendSessionId);
  return at ? client.sessions[*at].observations.size() : 0;
}

// Step 1: the agent's pending lines. True when the runtime is to be removed.
bool readAgent(ExecutionSource& source, ExecutionRuntime& runtime, Io& io) {
  ProcessClient& client = *runtime.process;
  // A read gives up once the deadline is reached, before it looks: every
  // read may wait for a millisecond, all of them together for a few.
  const std::int64_t deadline = saturatingAddMs(monotonicMs(io), kExecutionReadMs);
  for (std::size_t n = 0; n < kMaxExecutionLinesPerTick && backlogOf(runtime) < kMaxExecutionBacklog; ++n) {
    auto read = handleAcpInbound(client, std::max(deadline, saturatingAddMs(monotonicMs(io), 1)));
    if (read) continue;
    if (read.error() == Error::PumpTimedOut) return client.lost;
    if (read.error() == Error::ProcessLost || client.lost) return true;
    pushExecutionLoss(source, runtime, kLossPumpFailed, io.wallClockMs());
    return true;
  }
  return client.lost;
}

// A permission request is bound to the binding id the coordinating side
// will answer by; whether it goes there at all is the launch policy's call.
// Whether it is to be relayed.
Result<bool> admitPermissionRequest(ExecutionRuntime& runtime, const ObservationBody& o) {
  ProcessClient& client = *runtime.process;
  auto binding = permissionBindingId(identityOf(runtime), o);
  if (!binding) return fail(binding.error());
  if (!isUuid(binding->bindingId) || !isDigestHex(binding->bindingDigest)) return fail(Error::InvalidPermissionBinding);
  AcpRequestId requestId;
  if (o.requestIdInteger) {
    requestId = *o.requestIdInteger;
  } else if (o.requestIdString) {
    requestId = *o.requestIdString;
  } else {
    return fail(Error::PermissionRequestMissingId);
  }
  const PermissionRequestRecord* record = findPermissionRecord(client, requestId);
  if (record == nullptr) return fail(Error::UnknownPermissionRequest);
  if (record->answered) return fail(Error::PermissionAlreadyAnswered);
  if (auto bound = bindPermissionRequest(client, requestId, binding->bindingId, binding->bindingDigest); !bound) {
    return fail(bound.error());
  }
  if (policyAllowsAction(o.approvalActionKind, runtime.filesystemWrite, runtime.externalMutation)) return true;
  auto answered = answerPermissionRequest(client, binding->bindingId, PermissionAnswer::Cancel);
  if (!answered) return fail(answered.error());
  return false;
}

// Step 3: the session's queued observations, in order, until the queue is
// empty or the outbound queue is full.
Result<Relay> relay(ExecutionSource& source, ExecutionRuntime& runtime, std::int64_t nowMs) {
  if (!runtime.backendSessionId) return Relay::Done;
  ProcessClient& client = *runtime.process;
  if (auto owner = checkProcessOwner(client); !owner) return fail(owner.error());
  const auto at = findClientSession(client.sessions, *runtime.backendSessionId);
  if (!at) return fail(Error::UnknownSession);
  ClientSession& session = client.sessions[*at];
  while (!session.observations.empty()) {
    const AgentObservation& first = session.observations.front();
    const ObservationBody& o = first.body;
    bool relayed = true;
    if (o.kind == ObservationKind::PermissionRequest) {
      auto admitted = admitPermissionRequest(runtime, o);
      if (!admitted) return fail(admitted.error());
      relayed = *admitted;
    }
    if (relayed) {
      auto pushed = writeExecutionPush(source, runtime.pushIdentity(), o, nowMs);
      if (!pushed) {
        if (pushed.error() == Error::ExecutionNotificationOverflow && executionQueueWillDrain(source)) {
          return Relay::Blocked;
        }
        return fail(pushed.error());
      }
      if (o.kind == ObservationKind::State && o.state == RuntimeSessionState::Lost) runtime.lossPushed = true;
    }
    session.queuedBytes -= std::min(session.queuedBytes, first.accountedSize);
    session.observations.erase(session.observations.begin());
  }
  return Relay::Done;
}

// Step 4: the first prompt's reply; an error reply ends the turn as failed.
// It is taken only once every observation the agent sent before it has
// been pushed (`caughtUp`), so the turn's end follows its chunks; when the
// queue is full the reply waits for a later tick, as observations do.
Result<void> takePromptReply(ExecutionSource& source, ExecutionRuntime& runtime, bool caughtUp, std::int64_t nowMs) {
  if (!runtime.promptInFlight || !caughtUp) return {};
  ProcessClient& client = *runtime.process;
  const PendingRequest* pending = findPendingRequest(client, runtime.promptRequestId);
  if (pending == nullptr || !pending->answered) return {};
  if (readErrorMember(pending->reply) != nullptr) {
    if (!runtime.backendSessionId) return fail(Error::RuntimeSessionMissing);
    ObservationBody failed;
    failed.kind = ObservationKind::State;
    failed.backendSessionId = *runtime.backendSessionId;
    failed.state = RuntimeSessionState::Idle;
    failed.stopReason = std::string(kPromptFailedStopReason);
    if (auto pushed = writeExecutionPush(source, runtime.pushIdentity(), failed, nowMs); !pushed) {
      if (pushed.error() == Error::ExecutionNotificationOverflow && executionQueueWillDrain(source)) return {};
      return pushed;
    }
  }
  auto reply = takePendingReply(client, runtime.promptRequestId);
  runtime.promptRequestId = 0;
  runtime.promptInFlight = false;
  if (!reply) return fail(reply.error());
  return {};
}

// Step 5: a bound permission request whose delivery deadline passed is
// answered "cancelled", and the runtime, whose agent waited in vain, is lost.
Result<bool> expirePermissionDeliveries(ExecutionSource& source, ExecutionRuntime& runtime, Io& io) {
  ProcessClient& client = *runtime.process;
  bool expired = false;
  for (;;) {
    const std::int64_t now = monotonicMs(io);
    if (auto owner = checkProcessOwner(client); !owner) return fail(owner.error());
    const PermissionRequestRecord* due = nullptr;
    for (const PermissionRequestRecord& record : client.permissionRequests) {
      if (record.bound && !record.answered && record.bindingDigestPresent && record.deadlineMs <= now) {
        due = &record;
        break;
      }
    }
    if (due == nullptr) return expired;
    const std::string bindingId = due->bindingId;
    if (auto answered = answerPermissionRequest(client, bindingId, PermissionAnswer::Cancel); !answered) {
      return fail(answered.error());
    }
    pushExecutionLoss(source, runtime, kLossPermissionDeliveryExpired, io.wallClockMs());
    expired = true;
  }
}

// One runtime's turn in the pass; true when it leaves the table.
bool pumpRuntime(ExecutionSource& source, ExecutionRuntime& runtime, Io& io) {
  ProcessClient& client = *runtime.process;
  bool marked = readAgent(source, runtime, io);
  const std::int64_t nowMs = io.wallClockMs();
  if (auto expired = expireCancellationConfirmations(client, monotonicMs(io)); !expired) {
    pushExecutionLoss(source, runtime, kLossCancellationExpiryFailed, nowMs);
    marked = true;
  }
  const auto relayed = relay(source, runtime, nowMs);
  if (!relayed) {
    pushExecutionLoss(source, runtime, kLossRelayFailed, nowMs);
    return true;
  }
  if (auto replied = takePromptReply(source, runtime, *relayed == Relay::Done, nowMs); !replied) {
    pushExecutionLoss(source, runtime, kLossPromptResponseFailed, nowMs);
    return true;
  }
  auto expired = expirePermissionDeliveries(source, runtime, io);
  if (!expired) {
    pushExecutionLoss(source, runtime, kLossPermissionExpiryFailed, nowMs);
    return true;
  }
  if (*expired) marked = true;
  if (client.lost && !runtime.lossPushed) {
    pushExecutionLoss(source, runtime, kLossProcessLost, nowMs);
    marked = true;
  }
  return marked;
}

}  // namespace

void pumpExecutionRuntimes(ExecutionRuntimeTable& table, Io& io) {
  for (auto& slot : table.slots) {
    if (slot == nullptr || slot->process == nullptr) continue;
    if (pumpRuntime(table.execution, *slot, io)) removeExecutionRuntime(table, *slot);
  }
}

}  // namespace orvex::divida
