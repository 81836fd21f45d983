#include "divida/orchestration/routine_firing_settlement.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "divida/state/state_change.h"

namespace orvex::divida {
namespace {

bool isOpen(RoutineFiringState state) {
  return state == RoutineFiringState::Admitted || state == RoutineFiringState::Started;
}

bool isTerminal(RoutineFiringState state) { return !isOpen(state); }

// The stored workflow runs by id, gathered once per pass and only when an
// open firing needs them: a tick with firings at rest costs no look-up scan
// per firing.
class WorkflowRunPositions {
 public:
  explicit WorkflowRunPositions(const StateSections& state) : list_(state.workflowRuns) {
    byId_.reserve(list_.size());
    // The first stored run of an id wins, as a scan in list order would find it.
    for (std::size_t i = 0; i < list_.size(); ++i) byId_.emplace(list_[i].id, i);
  }

  std::optional<std::size_t> find(std::string_view id) const {
    const auto it = byId_.find(id);
    if (it == byId_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const std::vector<WorkflowRun>& list_;
  std::unordered_map<std::string_view, std::size_t> byId_;
};

Result<bool> settleFiring(DurableState& state, const WorkflowRunPositions& runs, std::size_t firingAt,
                          std::int64_t nowMs) {
  const RoutineFiring& firing = state.routineFirings[firingAt];
  if (!firing.workflowRunId) return fail(Error::CorruptStore);
  const auto runAt = runs.find(*firing.workflowRunId);
  if (!runAt) return fail(Error::CorruptStore);
  const RoutineFiringState target = firingStateOfWorkflowRun(state.workflowRuns[*runAt].state);
  if (target == firing.state) return false;
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    RoutineFiring next = state.routineFirings[firingAt];
    next.state = target;
    // A clock that stepped back never completes a firing before it began.
    next.completedAtMs =
        isTerminal(target) ? std::optional<std::int64_t>(std::max(nowMs, next.createdAtMs)) : std::nullopt;
    EventInput& input = change.event(EventKind::RoutineFired, kRoutineFiringReconciledSummary, nowMs);
    input.correlationId = next.id;
    input.causationId = *next.workflowRunId;
    change.put(state.routineFirings, firingAt, std::move(next));
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

}  // namespace

RoutineFiringState firingStateOfWorkflowRun(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Queued:
    case WorkflowRunState::Running:
    case WorkflowRunState::WaitingForApproval:
    case WorkflowRunState::WaitingOnDelegation:
      return RoutineFiringState::Started;
    case WorkflowRunState::Succeeded:
      return RoutineFiringState::Succeeded;
    case WorkflowRunState::Failed:
      return RoutineFiringState::Failed;
    case WorkflowRunState::Cancelled:
      break;
  }
  return RoutineFiringState::Cancelled;
}

Result<RoutineFiringSettlement> settleRoutineFirings(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  RoutineFiringSettlement pass;
  std::optional<WorkflowRunPositions> runs;
  // Firings are only rewritten in place here, and runs only read, so the
  // positions hold for the whole pass.
  for (std::size_t i = 0; i < state.routineFirings.size(); ++i) {
    if (!isOpen(state.routineFirings[i].state)) continue;
    if (!runs) runs.emplace(state);
    auto settled = settleFiring(state, *runs, i, nowMs);
    if (settled) {
      pass.changes += *settled ? 1 : 0;
      continue;
    }
    if (endsPass(settled.error())) return fail(settled.error());
    ++pass.skipped;
  }
  return pass;
}

}  // namespace orvex::divida
