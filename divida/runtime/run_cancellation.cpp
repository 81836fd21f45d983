#include "divida/runtime/run_cancellation.h"

#include <algorithm>
#include <string>

#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/task_commands.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The first live entry, in slot order, that serves `runId`: an idle
// reusable process only remembers its last run and is never cancelled.
AgentPoolEntry* findServingEntry(AgentPool& pool, std::string_view runId) {
  for (AgentPoolSlot& slot : pool.slots) {
    if (slot.entry != nullptr && isLive(*slot.entry) && slot.entry->session.runId == runId) return slot.entry.get();
  }
  return nullptr;
}

// Everything up to and including session/cancel; a failure here means the
// entry can no longer be trusted to serve the run.
Result<void> carryCancellation(AgentPoolEntry& entry, DurableState& state, std::int64_t nowMs) {
  if (entry.client == nullptr) return fail(Error::RuntimeIntentMissing);
  const auto runAt = findIndex<Run>(state, entry.session.runId);
  if (!runAt) return fail(Error::UnknownRun);
  const Run& run = state.runs[*runAt];
  if (compareRunIdentity(run.id, run.generation, entry.session.runId, entry.session.runGeneration) !=
      IdentityDifference::None) {
    return fail(Error::StaleRunGeneration);
  }
  if (run.taskId != entry.taskId) return fail(Error::RuntimeTaskMismatch);
  const RunState runState = run.state;

  const RuntimeSessionContext context = runtimeSessionContextOf(entry, state);
  if (auto expired = expireRuntimeApprovals(context, nowMs); !expired) return fail(expired.error());
  // Between turns (an agent may end one without finishing the run) there is
  // no turn for the agent to cancel and confirm: the run ends cancelled at
  // once and the agent is kept, as a session/cancel would be refused.
  if (const auto sessionAt = findIndex<RuntimeSession>(state, entry.session.runtimeSessionId);
      sessionAt && state.runtimeSessions[*sessionAt].state == RuntimeSessionState::Idle) {
    if (runState != RunState::Cancelling) {
      if (auto cascaded = cancelLatestRun(state, entry.taskId, nowMs); !cascaded) return fail(cascaded.error());
    }
    return advanceRunFromRuntime(state, entry.session.runId, entry.session.runGeneration, RunState::Cancelled, nowMs);
  }
  if (runState != RunState::Cancelled) {
    if (runState != RunState::Cancelling) {
      if (auto cascaded = cancelLatestRun(state, entry.taskId, nowMs); !cascaded) return fail(cascaded.error());
    }
    auto published = publishClientSessionState(context, RuntimeSessionState::Cancelling, true, false, nowMs);
    if (!published) return fail(published.error());
  }
  // Even a run already cancelled has its agent told, so the turn ends.
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  return sendSessionCancel(*entry.client, *entry.boundBackendSessionId);
}

}  // namespace

Result<bool> cancelRunExecution(AgentPool& pool, DurableState& state, Scheduler& scheduler, std::string_view runId,
                                std::int64_t nowMs) {
  AgentPoolEntry* entry = findServingEntry(pool, runId);
  if (entry == nullptr) return false;
  if (auto carried = carryCancellation(*entry, state, nowMs); !carried) {
    abandonPoolEntry(*entry, state, scheduler, nowMs);
    return fail(carried.error());
  }
  if (auto settled = settleSchedulerSlot(state, scheduler, entry->session.runId); !settled) {
    return fail(settled.error());
  }
  return true;
}

Result<void> markRuntimeSessionCancelling(DurableState& state, const Run& run, std::int64_t nowMs) {
  auto sessions = ofRun<RuntimeSession>(std::as_const(state), run.id, run.generation);
  const auto found = std::ranges::find_if(sessions, [](const RuntimeSession& s) {
    return s.executionBindingDigest && s.state != RuntimeSessionState::Closed && s.state != RuntimeSessionState::Lost;
  });
  if (found == sessions.end()) return {};
  RuntimeSession next = *found;
  next.state = RuntimeSessionState::Cancelling;
  next.cancellationRequested = true;
  next.updatedAtMs = std::max(nowMs, next.updatedAtMs);
  auto stored = setRuntimeSessionState(state, next);
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace orvex::divida
