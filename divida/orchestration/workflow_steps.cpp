#include "divida/orchestration/workflow_steps.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/records/fields.h"
#include "divida/state/integrity_checks.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The errors no single record causes: they end the pass.
bool endsPass(Error error) { return error == Error::DurabilityUnavailable || error == Error::OutOfMemory; }

// Where the first step run of each (workflow run, step) stands, built once
// per pass: a scan per look-up would cost a tick at full capacity billions
// of comparisons. The pass rewrites step runs only in place, so the
// positions hold for the whole pass.
class StepRunPositions {
 public:
  explicit StepRunPositions(const StateSections& state) {
    const auto& list = state.workflowStepRuns;
    positions_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) positions_.try_emplace(keyOf(list[i].workflowRunId, list[i].stepId), i);
  }

  std::optional<std::size_t> find(std::string_view workflowRunId, std::string_view stepId) const {
    const auto it = positions_.find(keyOf(workflowRunId, stepId));
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A run id is canonical and so holds no NUL: the pair is unambiguous.
  static std::string keyOf(std::string_view workflowRunId, std::string_view stepId) {
    std::string key;
    key.reserve(workflowRunId.size() + 1 + stepId.size());
    key.append(workflowRunId).push_back('\0');
    key.append(stepId);
    return key;
  }

  std::unordered_map<std::string, std::size_t> positions_;
};

// Binds the delegation to its step run and moves the step run to the state
// the delegation implies; false when the step run already shows it.
Result<bool> takeDelegation(DurableState& state, const StepRunPositions& positions, std::size_t delegationAt,
                            std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    const Delegation& delegation = state.delegations[delegationAt];
    const std::string& workflowRunId = *delegation.workflowRunId;
    const auto stepAt = positions.find(workflowRunId, *delegation.workflowStepId);
    if (!stepAt) return fail(Error::CorruptStore);
    const WorkflowStepRun& stepRun = state.workflowStepRuns[*stepAt];
    const bool bound = stepRun.delegationIds.size() == 1 && stepRun.delegationIds[0] == delegation.id;
    if (!stepRun.delegationIds.empty() && !bound) return fail(Error::WorkflowStepBindingConflict);
    const StepRunState target = stepRunStateOfDelegation(delegation.state);
    if (bound && stepRun.state == target && stepRun.taskIds == delegation.childTaskIds) return false;
    if (stepRun.state != target && !stepRunMayMove(stepRun.state, target)) {
      return fail(Error::InvalidWorkflowStepTransition);
    }
    // The steps of a proposed run stay blocked until its approval decides
    // them; the next start-up would refuse any other.
    const WorkflowRun* run = findRecord<WorkflowRun>(state, workflowRunId);
    if (run != nullptr && run->state == WorkflowRunState::WaitingForApproval) {
      return fail(Error::InvalidWorkflowStepTransition);
    }

    WorkflowStepRun next = stepRun;
    next.taskIds = delegation.childTaskIds;
    next.delegationIds = {delegation.id};
    next.updatedAtMs = nowMs;
    next.state = target;
    // A step run that would not load again is not stored.
    if (auto r = validateWorkflowStepRun(next); !r) return fail(r.error());
    EventInput& input = change.event(EventKind::WorkflowStepRunChanged, kStepReconciledFromDelegationSummary, nowMs);
    input.correlationId = workflowRunId;
    input.causationId = delegation.id;
    change.put(state.workflowStepRuns, *stepAt, std::move(next));
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

Result<void> makeRunnable(DurableState& state, std::size_t stepAt, const WorkflowRun& run, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<void> {
    WorkflowStepRun next = state.workflowStepRuns[stepAt];
    next.state = StepRunState::Runnable;
    next.updatedAtMs = nowMs;
    EventInput& input = change.event(EventKind::WorkflowStepRunChanged, kStepDependencyRunnableSummary, nowMs);
    input.correlationId = run.id;
    input.causationId = run.definitionId;
    change.put(state.workflowStepRuns, stepAt, std::move(next));
    return change.install();
  });
}

// Blocked steps of the run whose dependencies are all met become runnable,
// each as a change of its own counted in `changes`.
Result<void> releaseMetDependencies(DurableState& state, const StepRunPositions& positions,
                                    const WorkflowDefinition& definition, const WorkflowRun& run,
                                    std::int64_t nowMs, std::uint64_t& changes) {
  for (const WorkflowStep& step : definition.steps) {
    const auto at = positions.find(run.id, step.id);
    if (!at) return fail(Error::CorruptStore);
    if (state.workflowStepRuns[*at].state != StepRunState::Blocked) continue;
    bool met = true;
    for (const std::string& dependency : step.dependsOn) {
      const auto dependencyAt = positions.find(run.id, dependency);
      if (!dependencyAt) return fail(Error::CorruptStore);
      const StepRunState s = state.workflowStepRuns[*dependencyAt].state;
      met = met && (s == StepRunState::Succeeded || s == StepRunState::Skipped);
    }
    if (!met) continue;
    if (auto r = makeRunnable(state, *at, run, nowMs); !r) return r;
    ++changes;
  }
  return {};
}

// The run's state, current steps and tasks as its step runs show them.
Result<WorkflowRun> runFromSteps(const StateSections& state, const StepRunPositions& positions,
                                 const WorkflowDefinition& definition, const WorkflowRun& run) {
  WorkflowRun next = run;
  next.currentStepIds.clear();
  next.taskIds.clear();
  std::unordered_set<std::string_view> seenTasks;
  std::size_t ended = 0;
  bool waiting = false, failed = false, cancelled = false;
  for (const WorkflowStep& step : definition.steps) {
    const auto at = positions.find(run.id, step.id);
    if (!at) return fail(Error::CorruptStore);
    const WorkflowStepRun& stepRun = state.workflowStepRuns[*at];
    switch (stepRun.state) {
      case StepRunState::Runnable:
      case StepRunState::Queued:
      case StepRunState::Running:
      case StepRunState::Waiting:
        next.currentStepIds.push_back(step.id);
        break;
      default:
        break;
    }
    for (const std::string& task : stepRun.taskIds) {
      if (!seenTasks.insert(task).second) continue;
      if (next.taskIds.size() == kMaxWorkflowRunTasks) return fail(Error::StoreFull);
      next.taskIds.push_back(task);
    }
    ended += isEndedStepRunState(stepRun.state) ? 1 : 0;
    waiting = waiting || stepRun.state == StepRunState::Waiting;
    failed = failed || stepRun.state == StepRunState::Failed;
    cancelled = cancelled || stepRun.state == StepRunState::Cancelled;
  }
  if (cancelled) {
    next.state = WorkflowRunState::Cancelled;
  } else if (failed) {
    next.state = WorkflowRunState::Failed;
  } else if (ended == definition.steps.size()) {
    next.state = WorkflowRunState::Succeeded;
  } else if (waiting) {
    next.state = WorkflowRunState::WaitingOnDelegation;
  } else {
    next.state = WorkflowRunState::Running;
  }
  return next;
}

Result<bool> settleRun(DurableState& state, const StepRunPositions& positions, const WorkflowDefinition& definition,
                       std::size_t runAt, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    const WorkflowRun& run = state.workflowRuns[runAt];
    auto next = runFromSteps(state, positions, definition, run);
    if (!next) return fail(next.error());
    if (next->state == run.state && next->currentStepIds == run.currentStepIds && next->taskIds == run.taskIds) {
      return false;
    }
    if (isTerminalWorkflowRunState(next->state)) {
      // A clock that stepped back never ends a run before it began.
      next->finishedAtMs = std::max(nowMs, run.createdAtMs);
      next->terminalOutcome = std::string(records::enumName(next->state));
    }
    EventInput& input = change.event(EventKind::WorkflowRunChanged, kRunReconciledFromStepsSummary, nowMs);
    input.correlationId = run.id;
    input.causationId = run.definitionId;
    change.put(state.workflowRuns, runAt, std::move(*next));
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

// Phases 2 and 3 for one unfinished run; the changes made are counted even
// when a later one fails.
Result<void> reconcileRun(DurableState& state, const StepRunPositions& positions, std::size_t runAt,
                          std::int64_t nowMs, std::uint64_t& changes) {
  // A copy: the run's record is rewritten in place below.
  const WorkflowRun run = state.workflowRuns[runAt];
  const WorkflowDefinition* definition =
      findRecord<WorkflowDefinition>(state, run.definitionId, run.definitionRevision);
  if (definition == nullptr) return fail(Error::CorruptStore);
  if (auto r = releaseMetDependencies(state, positions, *definition, run, nowMs, changes); !r) return r;
  auto settled = settleRun(state, positions, *definition, runAt, nowMs);
  if (!settled) return fail(settled.error());
  changes += *settled ? 1 : 0;
  return {};
}

bool reconciledByStep(WorkflowRunState state) {
  return state == WorkflowRunState::Queued || state == WorkflowRunState::Running ||
         state == WorkflowRunState::WaitingOnDelegation;
}

}  // namespace

StepRunState stepRunStateOfDelegation(DelegationState state) {
  switch (state) {
    case DelegationState::Offered:
    case DelegationState::Queued:
      return StepRunState::Queued;
    case DelegationState::Running:
      return StepRunState::Waiting;
    case DelegationState::Completed:
      return StepRunState::Succeeded;
    case DelegationState::Failed:
    case DelegationState::Expired:
      return StepRunState::Failed;
    case DelegationState::Cancelled:
      break;
  }
  return StepRunState::Cancelled;
}

bool stepRunMayMove(StepRunState from, StepRunState to) {
  using enum StepRunState;
  if (isEndedStepRunState(from)) return false;
  if (to == Cancelled) return true;
  switch (from) {
    case Runnable:
      return to == Queued || to == Waiting || to == Succeeded || to == Failed;
    case Queued:
    case Running:
      return to == Waiting || to == Succeeded || to == Failed;
    case Waiting:
      return to == Queued || to == Succeeded || to == Failed;
    default:
      return false;
  }
}

Result<StepReconciliation> reconcileWorkflowSteps(DurableState& state, std::int64_t nowMs) {
  if (state.durabilityLost) return fail(Error::DurabilityUnavailable);
  StepReconciliation pass;
  // Most ticks find nothing to do: the positions are gathered only once a
  // record needs them.
  std::optional<StepRunPositions> positions;
  const auto positionsNow = [&]() -> const StepRunPositions& {
    if (!positions) positions.emplace(state);
    return *positions;
  };
  const auto judge = [&](Result<void> outcome) -> Result<void> {
    if (outcome) return {};
    if (endsPass(outcome.error())) return outcome;
    ++pass.skipped;
    return {};
  };

  // Delegations are only read here, so their positions hold.
  for (std::size_t i = 0; i < state.delegations.size(); ++i) {
    const Delegation& delegation = state.delegations[i];
    if (!delegation.workflowRunId || !delegation.workflowStepId) continue;
    auto taken = takeDelegation(state, positionsNow(), i, nowMs);
    if (taken && *taken) ++pass.changes;
    if (auto r = judge(taken ? Result<void>{} : fail(taken.error())); !r) return fail(r.error());
  }
  for (std::size_t i = 0; i < state.workflowRuns.size(); ++i) {
    if (!reconciledByStep(state.workflowRuns[i].state)) continue;
    if (auto r = judge(reconcileRun(state, positionsNow(), i, nowMs, pass.changes)); !r) return fail(r.error());
  }
  return pass;
}

}  // namespace orvex::divida
