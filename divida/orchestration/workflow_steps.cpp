#include "divida/orchestration/workflow_steps.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records/fields.h"
#include "divida/state/integrity_checks.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The step runs of each workflow run, found without a scan of every step
// run per look-up (at full capacity a tick would otherwise cost billions of
// comparisons). A start appends a run's step runs together, so the list
// falls into blocks of one run each; the blocks are gathered once per pass
// by hashing one run id per block, and a look-up scans the run's blocks in
// list order (the first matching step run wins). The pass rewrites step
// runs only in place and never changes their run or step ids, so the
// blocks hold for the whole pass.
class StepRunPositions {
 public:
  struct Block {
    std::size_t hash;
    std::size_t begin, end;
    bool operator<(const Block& o) const { return hash != o.hash ? hash < o.hash : begin < o.begin; }
  };

  // The step runs of one workflow run: its blocks, among those of the same
  // hash, in list order.
  class OfRun {
   public:
    std::optional<std::size_t> find(std::string_view stepId) const {
      for (auto b = from_; b != to_; ++b) {
        if ((*list_)[b->begin].workflowRunId != workflowRunId_) continue;
        for (std::size_t i = b->begin; i < b->end; ++i) {
          if ((*list_)[i].stepId == stepId) return i;
        }
      }
      return std::nullopt;
    }

   private:
    friend class StepRunPositions;
    const std::vector<WorkflowStepRun>* list_ = nullptr;
    std::string_view workflowRunId_;
    std::vector<Block>::const_iterator from_, to_;
  };

  explicit StepRunPositions(const StateSections& state) : list_(state.workflowStepRuns) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i == 0 || list_[i].workflowRunId != list_[i - 1].workflowRunId) {
        blocks_.push_back({hashOf(list_[i].workflowRunId), i, i + 1});
      } else {
        blocks_.back().end = i + 1;
      }
    }
    std::sort(blocks_.begin(), blocks_.end());
  }

  // `workflowRunId` must outlive the answer.
  OfRun of(std::string_view workflowRunId) const {
    OfRun run;
    run.list_ = &list_;
    run.workflowRunId_ = workflowRunId;
    const std::size_t hash = hashOf(workflowRunId);
    run.from_ = std::lower_bound(blocks_.begin(), blocks_.end(), Block{hash, 0, 0});
    run.to_ = run.from_;
    while (run.to_ != blocks_.end() && run.to_->hash == hash) ++run.to_;
    return run;
  }

  std::optional<std::size_t> find(std::string_view workflowRunId, std::string_view stepId) const {
    return of(workflowRunId).find(stepId);
  }

 private:
  static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

  const std::vector<WorkflowStepRun>& list_;
  std::vector<Block> blocks_;
};

// The stored definition revisions by id, for the runs of one pass.
class DefinitionPositions {
 public:
  explicit DefinitionPositions(const StateSections& state) : list_(state.workflowDefinitions) {
    byId_.reserve(list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) byId_.emplace(list_[i].id, i);
  }

  // The first stored revision in list order, as a scan would find it.
  const WorkflowDefinition* find(std::string_view id, std::uint64_t revision) const {
    std::optional<std::size_t> first;
    const auto [from, to] = byId_.equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (list_[it->second].revision == revision && (!first || it->second < *first)) first = it->second;
    }
    return first ? &list_[*first] : nullptr;
  }

 private:
  const std::vector<WorkflowDefinition>& list_;
  std::unordered_multimap<std::string_view, std::size_t> byId_;
};

// What a delegation asks of its step run: nothing (it already shows it),
// or the step run at `at` moved to `target` and bound.
struct DelegationMove {
  std::size_t at = 0;
  StepRunState target = StepRunState::Blocked;
  bool needed = false;
};

// Read-only, so a delegation whose step run already shows it costs no change.
Result<DelegationMove> delegationMove(const StateSections& state, const StepRunPositions& positions,
                                      const Delegation& delegation) {
  const auto stepAt = positions.find(*delegation.workflowRunId, *delegation.workflowStepId);
  if (!stepAt) return fail(Error::CorruptStore);
  const WorkflowStepRun& stepRun = state.workflowStepRuns[*stepAt];
  const bool bound = stepRun.delegationIds.size() == 1 && stepRun.delegationIds[0] == delegation.id;
  if (!stepRun.delegationIds.empty() && !bound) return fail(Error::WorkflowStepBindingConflict);
  const StepRunState target = stepRunStateOfDelegation(delegation.state);
  if (bound && stepRun.state == target && stepRun.taskIds == delegation.childTaskIds) {
    return DelegationMove{*stepAt, target, false};
  }
  if (stepRun.state != target && !stepRunMayMove(stepRun.state, target)) {
    return fail(Error::InvalidWorkflowStepTransition);
  }
  // The steps of a proposed run stay blocked until its approval decides
  // them; the next start-up would refuse any other.
  const WorkflowRun* run = findRecord<WorkflowRun>(state, *delegation.workflowRunId);
  if (run != nullptr && run->state == WorkflowRunState::WaitingForApproval) {
    return fail(Error::InvalidWorkflowStepTransition);
  }
  return DelegationMove{*stepAt, target, true};
}

// Binds the delegation to its step run and moves the step run to the state
// the delegation implies; false when the step run already shows it.
Result<bool> takeDelegation(DurableState& state, const StepRunPositions& positions, std::size_t delegationAt,
                            std::int64_t nowMs) {
  const Delegation& delegation = state.delegations[delegationAt];
  auto move = delegationMove(state, positions, delegation);
  if (!move) return fail(move.error());
  if (!move->needed) return false;
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    WorkflowStepRun next = state.workflowStepRuns[move->at];
    next.taskIds = delegation.childTaskIds;
    next.delegationIds = {delegation.id};
    next.updatedAtMs = nowMs;
    next.state = move->target;
    // A step run that would not load again is not stored.
    if (auto r = validateWorkflowStepRun(next); !r) return fail(r.error());
    EventInput& input = change.event(EventKind::WorkflowStepRunChanged, kStepReconciledFromDelegationSummary, nowMs);
    input.correlationId = *delegation.workflowRunId;
    input.causationId = delegation.id;
    change.put(state.workflowStepRuns, move->at, std::move(next));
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
Result<void> releaseMetDependencies(DurableState& state, const StepRunPositions::OfRun& stepRuns,
                                    const WorkflowDefinition& definition, const WorkflowRun& run,
                                    std::int64_t nowMs, std::uint64_t& changes) {
  for (const WorkflowStep& step : definition.steps) {
    const auto at = stepRuns.find(step.id);
    if (!at) return fail(Error::CorruptStore);
    if (state.workflowStepRuns[*at].state != StepRunState::Blocked) continue;
    bool met = true;
    for (const std::string& dependency : step.dependsOn) {
      const auto dependencyAt = stepRuns.find(dependency);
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

// What a run's step runs say of it.
struct StepTruth {
  WorkflowRunState state = WorkflowRunState::Running;
  std::vector<std::string> currentStepIds;
  std::vector<std::string> taskIds;
};

Result<StepTruth> truthOfSteps(const StateSections& state, const StepRunPositions::OfRun& stepRuns,
                               const WorkflowDefinition& definition) {
  StepTruth truth;
  std::size_t ended = 0;
  bool waiting = false, failed = false, cancelled = false;
  for (const WorkflowStep& step : definition.steps) {
    const auto at = stepRuns.find(step.id);
    if (!at) return fail(Error::CorruptStore);
    const WorkflowStepRun& stepRun = state.workflowStepRuns[*at];
    switch (stepRun.state) {
      case StepRunState::Runnable:
      case StepRunState::Queued:
      case StepRunState::Running:
      case StepRunState::Waiting:
        truth.currentStepIds.push_back(step.id);
        break;
      default:
        break;
    }
    // At most kMaxWorkflowRunTasks are kept, so a linear search stays short.
    for (const std::string& task : stepRun.taskIds) {
      if (std::ranges::find(truth.taskIds, task) != truth.taskIds.end()) continue;
      if (truth.taskIds.size() == kMaxWorkflowRunTasks) return fail(Error::StoreFull);
      truth.taskIds.push_back(task);
    }
    ended += isEndedStepRunState(stepRun.state) ? 1 : 0;
    waiting = waiting || stepRun.state == StepRunState::Waiting;
    failed = failed || stepRun.state == StepRunState::Failed;
    cancelled = cancelled || stepRun.state == StepRunState::Cancelled;
  }
  if (cancelled) {
    truth.state = WorkflowRunState::Cancelled;
  } else if (failed) {
    truth.state = WorkflowRunState::Failed;
  } else if (ended == definition.steps.size()) {
    truth.state = WorkflowRunState::Succeeded;
  } else if (waiting) {
    truth.state = WorkflowRunState::WaitingOnDelegation;
  } else {
    truth.state = WorkflowRunState::Running;
  }
  return truth;
}

Result<bool> settleRun(DurableState& state, const StepRunPositions::OfRun& stepRuns,
                       const WorkflowDefinition& definition, std::size_t runAt, std::int64_t nowMs) {
  auto truth = truthOfSteps(state, stepRuns, definition);
  if (!truth) return fail(truth.error());
  const WorkflowRun& run = state.workflowRuns[runAt];
  if (truth->state == run.state && truth->currentStepIds == run.currentStepIds && truth->taskIds == run.taskIds) {
    return false;
  }
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    WorkflowRun next = state.workflowRuns[runAt];
    next.state = truth->state;
    next.currentStepIds = std::move(truth->currentStepIds);
    next.taskIds = std::move(truth->taskIds);
    if (isTerminalWorkflowRunState(next.state)) {
      // A clock that stepped back never ends a run before it began.
      next.finishedAtMs = std::max(nowMs, next.createdAtMs);
      next.terminalOutcome = std::string(records::enumName(next.state));
    }
    EventInput& input = change.event(EventKind::WorkflowRunChanged, kRunReconciledFromStepsSummary, nowMs);
    input.correlationId = next.id;
    input.causationId = next.definitionId;
    change.put(state.workflowRuns, runAt, std::move(next));
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

// Phases 2 and 3 for one unfinished run; the changes made are counted even
// when a later one fails.
Result<void> reconcileRun(DurableState& state, const StepRunPositions& positions,
                          const DefinitionPositions& definitions, std::size_t runAt, std::int64_t nowMs,
                          std::uint64_t& changes) {
  const WorkflowRun& run = state.workflowRuns[runAt];
  const WorkflowDefinition* definition = definitions.find(run.definitionId, run.definitionRevision);
  if (definition == nullptr) return fail(Error::CorruptStore);
  // Held apart: the run's record may be rewritten below.
  const std::string runId = run.id;
  const StepRunPositions::OfRun stepRuns = positions.of(runId);
  bool blocked = false;
  for (const WorkflowStep& step : definition->steps) {
    const auto at = stepRuns.find(step.id);
    blocked = blocked || (at && state.workflowStepRuns[*at].state == StepRunState::Blocked);
  }
  if (blocked) {
    // A copy: the run's record may be rewritten by a change made meanwhile.
    const WorkflowRun held = run;
    if (auto r = releaseMetDependencies(state, stepRuns, *definition, held, nowMs, changes); !r) return r;
  }
  auto settled = settleRun(state, stepRuns, *definition, runAt, nowMs);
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

Result<void> checkStepTakesDelegation(const StateSections& state, const Delegation& delegation) {
  if (!delegation.workflowRunId || !delegation.workflowStepId) return {};
  const StepRunPositions positions(state);
  if (auto move = delegationMove(state, positions, delegation); !move) return fail(move.error());
  return {};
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
  std::optional<DefinitionPositions> definitions;
  const auto definitionsNow = [&]() -> const DefinitionPositions& {
    if (!definitions) definitions.emplace(state);
    return *definitions;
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
    if (auto r = judge(reconcileRun(state, positionsNow(), definitionsNow(), i, nowMs, pass.changes)); !r) return fail(r.error());
  }
  return pass;
}

}  // namespace orvex::divida
