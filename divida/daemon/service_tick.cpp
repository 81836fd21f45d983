#include "divida/daemon/service_tick.h"

#include <poll.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/execution/execution_pump.h"
#include "divida/orchestration/routine_schedule_pass.h"
#include "divida/runs/approval_resolution.h"
#include "divida/runs/event_subscription.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/acp_inbound.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/observation_pump.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/state/state_change.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kPromptFailedStopReason = "error";

// The scheduler slot of the entry's run brought in line with the run.
Result<void> admitEntryRun(const AgentPoolEntry& entry, const DurableState& state, Scheduler& scheduler) {
  return settleSchedulerSlot(state, scheduler, entry.session.runId);
}

// A parked process is taken back: its session is cancelled, and without a
// cancellation to wait for the process is ended at once.
Result<void> takeBackParkedProcess(AgentPoolEntry& entry) {
  entry.delegationParked = false;
  entry.delegationUnparking = true;
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  const std::string sessionId = *entry.boundBackendSessionId;
  if (auto sent = sendSessionCancel(*entry.client, sessionId); !sent) return sent;
  const auto at = findClientSession(entry.client->sessions, sessionId);
  if (!at) return fail(Error::UnknownSession);
  if (!entry.client->sessions[*at].cancellationPending) return terminateProcessClient(*entry.client);
  return {};
}

// The reply to the entry's open prompt, once it has come: an error reply
// ends the agent's turn as failed.
Result<void> takePromptReply(AgentPoolEntry& entry, DurableState& state, std::int64_t nowMs) {
  if (!entry.promptInFlight) return {};
  const PendingRequest* pending = findPendingRequest(*entry.client, entry.promptRequestId);
  if (pending == nullptr || !pending->answered) return {};
  auto reply = takePendingReply(*entry.client, entry.promptRequestId);
  entry.promptRequestId = 0;
  entry.promptInFlight = false;
  if (!reply) return fail(reply.error());
  // A process being taken back no longer reports for its run.
  if (entry.delegationUnparking || readErrorMember(*reply) == nullptr) return {};
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  ObservationBody observation;
  observation.kind = ObservationKind::State;
  observation.backendSessionId = *entry.boundBackendSessionId;
  observation.state = RuntimeSessionState::Idle;
  observation.stopReason = std::string(kPromptFailedStopReason);
  return applyRuntimeObservation(runtimeSessionContextOf(entry, state), observation, nowMs);
}

// The first bound permission request whose deadline has passed: its
// approval's delivery expires, the agent is told "cancelled", and the
// process, which waited in vain, is abandoned.
Result<void> expireOnePermissionRequest(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                        std::int64_t nowMs) {
  ProcessClient& client = *entry.client;
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  const std::int64_t monotonicNow = monotonicMs(client.io);
  const PermissionRequestRecord* due = nullptr;
  for (const PermissionRequestRecord& record : client.permissionRequests) {
    if (!record.answered && record.bound && record.bindingDigestPresent && record.deadlineMs <= monotonicNow) {
      due = &record;
      break;
    }
  }
  if (due == nullptr) return {};
  const std::string bindingId = due->bindingId;
  const std::string bindingDigest = due->bindingDigest;
  auto recorded = recordApprovalDelivery(state, bindingId, entry.session.runtimeSessionId,
                                         entry.session.processInstanceId, bindingDigest, DeliveryOutcome::Expired,
                                         nowMs);
  if (!recorded) {
    abandonPoolEntry(entry, state, scheduler, nowMs);
    return fail(recorded.error());
  }
  auto answered = answerPermissionRequest(client, bindingId, PermissionAnswer::Cancel);
  abandonPoolEntry(entry, state, scheduler, nowMs);
  if (!answered) return fail(answered.error());
  return {};
}

// Steps of one entry's pass after its agent was read. Errors are judged by
// the caller against the client's lost mark.
Result<void> driveEntry(AgentPoolEntry& entry, Io& io, DurableState& state, Scheduler& scheduler) {
  const std::int64_t readAtMs = io.wallClockMs();
  if (auto expired = expireCancellationConfirmations(*entry.client, monotonicMs(io)); !expired) {
    return fail(expired.error());
  }
  if (auto pumped = pumpProcessClient(entry, state, scheduler, readAtMs); !pumped) return fail(pumped.error());
  if (auto replied = takePromptReply(entry, state, readAtMs); !replied) return replied;
  if (entry.client->lost) {
    if (entry.delegationUnparking) {
      if (auto lost = losePoolEntryProcess(entry, state, readAtMs); !lost) return lost;
    } else if (auto lost = recordProcessLost(runtimeSessionContextOf(entry, state), readAtMs); !lost) {
      return lost;
    }
    return admitEntryRun(entry, state, scheduler);
  }
  if (auto expired = expireOnePermissionRequest(entry, state, scheduler, readAtMs); !expired) return expired;
  return admitEntryRun(entry, state, scheduler);
}

enum class EntryOutcome : std::uint8_t { Stays, Leaves };

// One entry's pass. A lost process leaves the pool and its error is
// dropped. Any other failure that one agent causes abandons that agent
// (its loss recorded for its run) so that the daemon goes on serving; a
// call from a thread that does not own the agent leaves it for a later
// pass, since only its owner may end it.
Result<EntryOutcome> passEntry(AgentPoolEntry& entry, Io& io, DurableState& state, Scheduler& scheduler,
                               std::int64_t monotonicNow) {
  if (entry.client == nullptr) return EntryOutcome::Leaves;
  ProcessClient& client = *entry.client;
  const std::int64_t readDeadline = saturatingAddMs(monotonicNow, kPoolAgentReadMs);
  Result<void> outcome;
  if (isIdleReusable(entry)) {
    outcome = handleAcpInbound(client, readDeadline);
    if (!outcome && outcome.error() == Error::PumpTimedOut) outcome = {};
  } else {
    const std::int64_t startedAtMs = io.wallClockMs();
    if (entry.delegationParked && !entry.delegationUnparking) {
      if (outcome = takeBackParkedProcess(entry); !outcome) abandonPoolEntry(entry, state, scheduler, startedAtMs);
    }
    if (outcome) {
      outcome = handleAcpInbound(client, readDeadline);
      if (!outcome && (outcome.error() == Error::PumpTimedOut || outcome.error() == Error::ProcessLost)) outcome = {};
      // What a lost agent left behind is still applied below.
      if (!outcome && client.lost) outcome = {};
      if (outcome) outcome = driveEntry(entry, io, state, scheduler);
    }
  }
  if (client.lost) return EntryOutcome::Leaves;
  if (outcome) return EntryOutcome::Stays;
  if (endsPass(outcome.error())) return fail(outcome.error());
  if (outcome.error() == Error::NotProcessOwner) return EntryOutcome::Stays;
  abandonPoolEntry(entry, state, scheduler, io.wallClockMs());
  return EntryOutcome::Leaves;
}

// Whether the entry's agent has more to take now: a whole line already
// read, or bytes waiting in its pipe.
bool hasMoreNow(const AgentPoolEntry& entry, Io& io) {
  if (entry.client == nullptr || entry.client->lost) return false;
  const ProcessClient& client = *entry.client;
  if (client.inboundBuffer.hasLine()) return true;
  if (client.stdoutFd < 0) return false;
  auto readable = io.waitReady(client.stdoutFd, POLLIN, 0);
  return readable && *readable;
}

// One entry's pass within the budget; false once the budget has run out
// (the entry's slot is where the next pass resumes).
Result<bool> passSlot(AgentPool& pool, std::size_t at, Io& io, DurableState& state, Scheduler& scheduler,
                      std::int64_t budgetEndMs) {
  AgentPoolSlot& slot = pool.slots[at];
  const std::int64_t monotonicNow = monotonicMs(io);
  if (monotonicNow >= budgetEndMs) {
    pool.nextTickSlot = at;
    return false;
  }
  AgentPoolEntry& entry = *slot.entry;
  auto outcome = passEntry(entry, io, state, scheduler, monotonicNow);
  if (!outcome) return fail(outcome.error());
  if (*outcome == EntryOutcome::Leaves) removePoolEntry(pool, entry);
  return true;
}

// The pool step is not one change: reading an agent takes its lines out of
// the pipe, and the pass answers the agent, neither of which a taken-back
// change can put back; undoing a whole pass would drop what the agent had
// already reported. So each observation taken from an agent is handled as
// a change of its own (applyRuntimeObservation), as are a prompt's reply,
// an expired permission request and a lost process: a failure takes back
// the handling of the one observation it happened in.
Result<void> poolStep(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler, std::int64_t budgetEndMs,
                      EventSubscription& subscription) {
  if (poolEntryCount(pool) > 0) expireIdlePoolEntries(pool, io.wallClockMs());
  // A pass that runs out of budget resumes at the slot it did not reach, so
  // an agent whose every line costs more than the budget (a large state to
  // commit) cannot keep the agents in later slots waiting for its end.
  const std::size_t first = pool.nextTickSlot % kMaxPoolEntries;
  pool.nextTickSlot = 0;
  for (std::size_t k = 0; k < kMaxPoolEntries; ++k) {
    const std::size_t at = (first + k) % kMaxPoolEntries;
    if (pool.slots[at].entry == nullptr) continue;
    auto within = passSlot(pool, at, io, state, scheduler, budgetEndMs);
    if (!within) return fail(within.error());
    if (!*within) return {};
  }
  // Then, while the budget lasts, every agent with more to take is read
  // again, in turn: the lines of one pass share the pass's commit, so the
  // more a pass takes, the fewer commits a stream costs. What they report
  // is queued for the subscriber (sent once committed) as it comes, and
  // reading stops while the outbox is three quarters full, so a pass never
  // takes more than the subscriber can be sent.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t at = 0; at < kMaxPoolEntries; ++at) {
      if (pool.slots[at].entry == nullptr || !hasMoreNow(*pool.slots[at].entry, io)) continue;
      flushEventSubscription(subscription, state);
      if (!hasAgentReadRoom(subscription.outbox)) return {};
      more = true;
      auto within = passSlot(pool, at, io, state, scheduler, budgetEndMs);
      if (!within) return fail(within.error());
      if (!*within) return {};
    }
  }
  return {};
}

// Reconciling runs whose kept terminal was not reattached within `windowMs`
// are lost; their scheduler slots finish with them. One change: a run that
// cannot be moved takes back only its own move and is left for the next
// pass, while an error that ends the pass takes back every move.
Result<void> expireRestartWindows(DurableState& state, Scheduler& scheduler, std::int64_t windowMs,
                                  std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    for (std::size_t i = 0; i < state.runs.size(); ++i) {
      const Run& run = state.runs[i];
      if (run.state != RunState::Reconciling) continue;
      if (saturatingAddMs(run.lastActivityAtMs, windowMs) > nowMs) continue;
      const std::string runId = run.id;
      auto moved = transitionRun(state, runId, run.generation, RunState::Lost, nowMs, kRestartWindowExpiredSummary);
      if (!moved) {
        if (endsPass(moved.error())) return fail(moved.error());
        continue;
      }
      const SchedulerSlot* slot = scheduler.find(runId);
      if (slot != nullptr && slot->state != SchedulerSlotState::Finished) {
        (void)moveSlotInChange(change, scheduler, runId, &Scheduler::finishSchedulerSlot);
      }
    }
    return {};
  });
}

// Due schedule routines fire, as one change: a routine the pass cannot
// take takes back only its own part and is left for the next pass.
Result<void> fireDueRoutines(DurableState& state, std::int64_t nowMs) {
  return changeState(state, [&](StateChange&) -> Result<void> {
    if (auto fired = routineSchedulePass(state, nowMs); !fired) return fail(fired.error());
    return {};
  });
}

std::int64_t toSignedMs(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

}  // namespace

AgentWakeSources agentWakeSources(DaemonContext& context) {
  AgentWakeSources sources;
  std::lock_guard<std::mutex> lock(context.stateLock);
  const auto add = [&](const ProcessClient& client) {
    if (client.stdoutFd >= 0 && sources.count < sources.fds.size()) sources.fds[sources.count++] = client.stdoutFd;
    if (client.inboundBuffer.hasLine()) sources.lineBuffered = true;
  };
  if (context.agentPool != nullptr) {
    for (const AgentPoolSlot& slot : context.agentPool->slots) {
      if (slot.entry != nullptr && slot.entry->client != nullptr) add(*slot.entry->client);
    }
  }
  // An execution runtime whose relay waits for room is read at the cycle's
  // pace only: its agent cannot outrun the subscriber.
  const ExecutionSource& execution = context.executionRuntime.execution;
  if (execution.queue.size() < kMaxExecutionQueueFrames / 2) {
    for (const auto& runtime : context.executionRuntime.slots) {
      if (runtime != nullptr && runtime->process != nullptr) add(*runtime->process);
    }
  }
  return sources;
}

Result<void> serviceTick(DaemonContext& context, std::uint64_t deadlineMs) {
  if (context.state == nullptr || context.io == nullptr) return {};
  std::lock_guard<std::mutex> lock(context.stateLock);
  DurableState& state = *context.state;
  Io& io = *context.io;
  if (context.agentPool != nullptr) {
    if (auto pooled = poolStep(*context.agentPool, io, state, context.scheduler, toSignedMs(deadlineMs),
                               context.eventSubscription); !pooled) {
      return pooled;
    }
  }
  pumpExecutionRuntimes(context.executionRuntime, io);
  const std::int64_t nowMs = io.wallClockMs();
  // A failed write of a step latches lost durability, which the check below
  // reports.
  if (auto expired = expireRestartWindows(state, context.scheduler, context.restartReconciliationWindowMs, nowMs);
      !expired && endsPass(expired.error())) {
    return expired;
  }
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  if (nowMs < 0) return fail(Error::InvalidRoutineObservation);
  if (auto fired = fireDueRoutines(state, nowMs); !fired && endsPass(fired.error())) return fired;
  if (auto reconciled = reconcileOrchestration(context, nowMs); !reconciled) return fail(reconciled.error());
  flushEventSubscription(context.eventSubscription, state);
  return {};
}

}  // namespace orvex::divida
