#include "divida/runtime/restart_reconciliation.h"

#include "divida/runs/approval_resolution.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Runs that were executing when the previous process ended.
bool wasExecuting(RunState s) {
  return s == RunState::Starting || s == RunState::Working || s == RunState::WaitingForApproval ||
         s == RunState::Cancelling || s == RunState::Paused || s == RunState::WaitingForUser;
}

}  // namespace

const HumanInputRequest* findPendingHumanInputRequest(const StateSections& state, std::string_view runId,
                                                      std::uint64_t generation) {
  for (const HumanInputRequest& request : ofRun<HumanInputRequest>(state, runId, generation)) {
    if (request.state == HumanInputState::Pending) return &request;
  }
  return nullptr;
}

Result<void> reconcileRestart(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);

  // Workflow proposals whose parent run stopped, or whose deadline passed
  // while the daemon was down, are settled before the runs move.
  if (auto swept = sweepWorkflowProposalExpiry(state, nowMs); !swept) return fail(swept.error());

  // Indexes, not references: every change may grow the lists.
  for (std::size_t i = 0; i < state.runtimeSessions.size(); ++i) {
    const RuntimeSession& stored = state.runtimeSessions[i];
    if (stored.state == RuntimeSessionState::Closed || stored.state == RuntimeSessionState::Lost) continue;
    RuntimeSession lost = stored;
    lost.state = RuntimeSessionState::Lost;
    // A stored time later than the clock would make the successor refuse.
    lost.updatedAtMs = std::max(nowMs, stored.updatedAtMs);
    lost.lostAtMs = lost.updatedAtMs;
    if (auto r = setRuntimeSessionState(state, lost); !r) return fail(r.error());
  }

  for (std::size_t i = 0; i < state.runs.size(); ++i) {
    const Run& run = state.runs[i];
    if (!wasExecuting(run.state)) continue;
    if (run.state == RunState::WaitingForUser && findPendingHumanInputRequest(state, run.id, run.generation)) continue;
    const bool hasTerminal = run.zuzaSessionId.has_value();
    const std::string runId = run.id;
    auto moved = transitionRun(state, runId, run.generation, hasTerminal ? RunState::Reconciling : RunState::Lost,
                               nowMs, hasTerminal ? kReconcilingAfterRestart : kLostAfterRestart);
    if (!moved) return fail(moved.error());
  }
  return {};
}

}  // namespace orvex::divida
