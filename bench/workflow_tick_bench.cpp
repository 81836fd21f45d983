// Workflow tick benchmark: what step reconciliation, the routine schedule
// pass and firing settlement add to the service tick, which runs about
// every 10 ms under the state lock.
//
// Builds, in one run, a state with the most workflow runs (2,048, four of
// each of 512 definitions of 8 steps) and step runs (16,384) the state
// holds, each run waiting on two of 4,096 running delegations bound to its
// root steps, all already reconciled; the most routine attachments and
// states (2,048 enabled schedule routines, not yet due) and firings (8,192:
// one started firing per workflow run, the rest ended); and an empty
// state. It measures, best and median of --repetitions ticks (default 200):
//
//   empty       serviceTick on the empty state
//   full        serviceTick on the full state, which changes nothing
//   steps       reconcileWorkflowSteps alone on the full state
//   routines    routineSchedulePass alone on the full state
//   firings     settleRoutineFirings alone on the full state
//   waiting     routineSchedulePass with every routine due and at its limit
//               of open firings, so each catch-up is refused and retried
//   held        routineSchedulePass with every routine due, room in its own
//               firings, and its workflow definition at its limit of runs
//
// and prints full/empty. A tick that changes nothing writes nothing, so the
// disk is not part of what is timed.
//
// Single-threaded, as the serve loop is.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_daemon_state.h"
#include "bench/support/repeated_timing.h"
#include "common/uuid.h"
#include "divida/base/io.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/service_tick.h"
#include "divida/orchestration/routine_firing_settlement.h"
#include "divida/orchestration/routine_schedule_pass.h"
#include "divida/orchestration/workflow_steps.h"
#include "divida/state/durable_state.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

constexpr std::size_t kDefinitions = 512;
constexpr std::size_t kRunsPerDefinition = 4;
constexpr std::size_t kStepsPerDefinition = kMaxWorkflowStepRuns / (kDefinitions * kRunsPerDefinition);
static_assert(kDefinitions * kRunsPerDefinition == kMaxWorkflowRuns);
static_assert(kDefinitions <= kMaxWorkflowDefinitions && kStepsPerDefinition == 8);
// Two running delegations per run, on its two root steps.
static_assert(2 * kMaxWorkflowRuns == kMaxDelegations);

std::string idOf(std::size_t n) { return bench::numberedStateId(n); }

[[noreturn]] void die(const char* what, Error e) { bench::stopBench("workflow_tick_bench", what, e); }

// A state in a fresh directory under $TMPDIR, removed with it.
struct BenchState : bench::BenchDaemonState {
  BenchState() : BenchDaemonState("workflow_tick_bench") {}
};

// Steps s0 and s1 without dependencies, s2..s7 after s0.
WorkflowDefinition definition(std::size_t d) {
  WorkflowDefinition w;
  w.id = idOf(100000 + d);
  w.revision = 1;
  w.name = "bench";
  for (std::size_t k = 0; k < kStepsPerDefinition; ++k) {
    WorkflowStep s;
    s.id = "s" + std::to_string(k);
    s.kind = StepKind::DelegateToAgent;
    if (k >= 2) s.dependsOn = {"s0"};
    s.title = s.id;
    s.maximumAttempts = 1;
    s.destinationAgentId = idOf(1);
    s.destinationRoomId = idOf(2);
    s.joinPolicy = JoinPolicy::All;
    w.steps.push_back(s);
  }
  w.maximumConcurrentRuns = kRunsPerDefinition;
  w.timeoutSeconds = 60;
  return w;
}

// Every run waits on the delegations of its root steps, as step
// reconciliation leaves it: a tick finds nothing to change.
void fill(DurableState& state) {
  for (std::size_t d = 0; d < kDefinitions; ++d) {
    state.workflowDefinitions.push_back(definition(d));
    for (std::size_t r = 0; r < kRunsPerDefinition; ++r) {
      const std::size_t n = d * kRunsPerDefinition + r;
      WorkflowRun run;
      run.id = nameBasedUuid("bench-" + std::to_string(n), "workflow-run");
      run.definitionId = state.workflowDefinitions.back().id;
      run.definitionRevision = 1;
      run.state = WorkflowRunState::WaitingOnDelegation;
      run.currentStepIds = {"s0", "s1"};
      run.createdAtMs = 1;
      state.workflowRuns.push_back(run);
      for (const WorkflowStep& step : state.workflowDefinitions.back().steps) {
        WorkflowStepRun s{run.id, step.id, 1, StepRunState::Blocked, {}, {}, 1};
        if (step.dependsOn.empty()) {
          Delegation g;
          g.id = idOf(200000 + state.delegations.size());
          g.parentRunId = idOf(3);
          g.parentRunGeneration = 1;
          g.workflowRunId = run.id;
          g.workflowStepId = step.id;
          g.state = DelegationState::Running;
          state.delegations.push_back(g);
          s.state = StepRunState::Waiting;
          s.delegationIds = {g.id};
        }
        state.workflowStepRuns.push_back(s);
      }
    }
  }
}

// Far ahead: a routine that is not due.
constexpr std::int64_t kNotDueMs = 4'102'444'800'000;  // 2100-01-01
constexpr std::int64_t kFirstDueMs = 1'714'989'600'000;  // 2024-05-06 10:00 UTC

// Routine attachment r: an enabled "*/15" schedule routine, one firing at a
// time, on the attachment of definition r % 512; its state due at `dueAtMs`.
void addRoutines(DurableState& state, std::int64_t dueAtMs) {
  for (std::size_t r = 0; r < kMaxRoutineAttachments; ++r) {
    if (r < kDefinitions) {
      WorkflowAttachment a;
      a.id = idOf(300000 + r);
      a.revision = 1;
      a.workflowDefinitionId = state.workflowDefinitions[r].id;
      a.workflowDefinitionRevision = 1;
      a.triggerKinds = {WorkflowTriggerKind::RoutineAttachment};
      a.maximumConcurrentInvocations = kRunsPerDefinition;
      a.enabled = true;
      state.workflowAttachments.push_back(a);
    }
    RoutineAttachment routine;
    routine.id = idOf(400000 + r);
    routine.revision = 1;
    routine.workflowAttachmentId = idOf(300000 + r % kDefinitions);
    routine.workflowAttachmentRevision = 1;
    routine.triggerKind = RoutineTriggerKind::Schedule;
    routine.schedule = RoutineSchedule{"*/15 * * * *", "UTC", 0};
    routine.catchUpPolicy = CatchUpPolicy::RunOnce;
    routine.maximumConcurrentFirings = 1;
    state.routineAttachments.push_back(routine);
    state.routineStates.push_back(RoutineState{routine.id, 1, true, 2, std::nullopt, std::nullopt, dueAtMs, 1});
  }
}

// One started firing per workflow run (its routine at its limit), the rest
// of the list ended.
void addFirings(DurableState& state) {
  for (std::size_t f = 0; f < kMaxRoutineFirings; ++f) {
    RoutineFiring firing;
    firing.id = idOf(500000 + f);
    firing.routineAttachmentId = idOf(400000 + f % kMaxRoutineAttachments);
    firing.routineAttachmentRevision = 1;
    firing.sourceKey = "schedule:" + std::to_string(f);
    firing.observationDigest = std::string(64, 'a');
    firing.workflowRunId = state.workflowRuns[f % kMaxWorkflowRuns].id;
    firing.state = f < kMaxWorkflowRuns ? RoutineFiringState::Started : RoutineFiringState::Succeeded;
    if (firing.state != RoutineFiringState::Started) firing.completedAtMs = 2;
    firing.createdAtMs = 1;
    state.routineFirings.push_back(firing);
  }
}

using ::orvex::bench::Timing;
using ::orvex::bench::tickDeadline;
using ::orvex::bench::timeEach;

int run(int repetitions) {
  BenchState empty;
  BenchState full;
  fill(*full.state);
  addRoutines(*full.state, kNotDueMs);
  addFirings(*full.state);
  std::printf("full state: %zu workflow runs, %zu step runs, %zu delegations, %zu definitions, %zu routines, "
              "%zu firings\n",
              full.state->workflowRuns.size(), full.state->workflowStepRuns.size(), full.state->delegations.size(),
              full.state->workflowDefinitions.size(), full.state->routineAttachments.size(),
              full.state->routineFirings.size());
  BenchState waiting;
  fill(*waiting.state);
  addRoutines(*waiting.state, kFirstDueMs);
  addFirings(*waiting.state);

  // Room for a second firing of each routine: only the definitions' run
  // limits hold them back.
  BenchState held;
  fill(*held.state);
  addRoutines(*held.state, kFirstDueMs);
  addFirings(*held.state);
  for (RoutineAttachment& routine : held.state->routineAttachments) routine.maximumConcurrentFirings = 2;

  const std::uint64_t eventsBefore = full.state->nextEventSequence;
  const auto tick = [](BenchState& s) {
    if (auto r = serviceTick(s.context, tickDeadline(s.io)); !r) die("serviceTick", r.error());
  };
  const Timing emptyTicks = timeEach(repetitions, [&] { tick(empty); });
  const Timing fullTicks = timeEach(repetitions, [&] { tick(full); });
  const Timing steps = timeEach(repetitions, [&] {
    auto r = reconcileWorkflowSteps(*full.state, full.io.wallClockMs());
    if (!r) die("reconcileWorkflowSteps", r.error());
    if (r->changes != 0 || r->skipped != 0) {
      std::fprintf(stderr, "workflow_tick_bench: the full state was not at rest\n");
      std::exit(1);
    }
  });
  const Timing routines = timeEach(repetitions, [&] {
    auto r = routineSchedulePass(*full.state, full.io.wallClockMs());
    if (!r) die("routineSchedulePass", r.error());
    if (r->changes != 0 || r->skipped != 0 || r->waiting != 0) {
      std::fprintf(stderr, "workflow_tick_bench: a routine of the full state was due\n");
      std::exit(1);
    }
  });
  const Timing firings = timeEach(repetitions, [&] {
    auto r = settleRoutineFirings(*full.state, full.io.wallClockMs());
    if (!r) die("settleRoutineFirings", r.error());
    if (r->changes != 0 || r->skipped != 0) {
      std::fprintf(stderr, "workflow_tick_bench: a firing of the full state moved\n");
      std::exit(1);
    }
  });
  // Every routine of `s` is due and left waiting for room; nothing changes.
  const auto timeWaitingPass = [&](BenchState& s, const char* which) {
    return timeEach(std::max(repetitions / 10, 3), [&] {
      auto r = routineSchedulePass(*s.state, s.io.wallClockMs());
      if (!r) die("routineSchedulePass", r.error());
      if (r->waiting != kMaxRoutineAttachments) {
        std::fprintf(stderr, "workflow_tick_bench: %llu of the %s routines waited for room\n",
                     static_cast<unsigned long long>(r->waiting), which);
        std::exit(1);
      }
    });
  };
  const std::uint64_t waitingBefore = waiting.state->nextEventSequence;
  const std::uint64_t heldBefore = held.state->nextEventSequence;
  const Timing waits = timeWaitingPass(waiting, "due");
  const Timing holds = timeWaitingPass(held, "held");
  if (full.state->nextEventSequence != eventsBefore || waiting.state->nextEventSequence != waitingBefore ||
      held.state->nextEventSequence != heldBefore) {
    std::fprintf(stderr, "workflow_tick_bench: a tick changed the full state\n");
    return 1;
  }

  std::printf("%-8s %10s %10s   (ms, %d repetitions)\n", "", "best", "median", repetitions);
  std::printf("%-8s %10.3f %10.3f\n", "empty", emptyTicks.best(), emptyTicks.median());
  std::printf("%-8s %10.3f %10.3f\n", "full", fullTicks.best(), fullTicks.median());
  std::printf("%-8s %10.3f %10.3f\n", "steps", steps.best(), steps.median());
  std::printf("%-8s %10.3f %10.3f\n", "routines", routines.best(), routines.median());
  std::printf("%-8s %10.3f %10.3f\n", "firings", firings.best(), firings.median());
  std::printf("%-8s %10.3f %10.3f   (%zu repetitions)\n", "waiting", waits.best(), waits.median(), waits.ms.size());
  std::printf("%-8s %10.3f %10.3f   (%zu repetitions)\n", "held", holds.best(), holds.median(), holds.ms.size());
  std::printf("full/empty: %.1f (median); the tick runs about every 10 ms\n",
              fullTicks.median() / std::max(emptyTicks.median(), 1e-6));
  return 0;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  return orvex::divida::run(orvex::bench::repetitionsOption(argc, argv, 200));
}
