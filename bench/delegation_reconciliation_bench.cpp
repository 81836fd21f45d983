// Delegation reconciliation benchmark: what the orchestration reconciliation
// pass costs the service tick, which runs about every 10 ms under the state
// lock, when delegations, joins and human input requests are at their
// limits.
//
// Builds, in one run, a state with the most delegations (4,096), joins
// (2,048) and human input requests (512) the state holds, within the task
// (2,048) and run (4,096) limits:
//
//   512 parent runs waiting on a pending join of two running delegations,
//       each delegation with one working child task;
//   1,536 settled joins of earlier parent runs, two ended delegations
//       each: cancelled joins of cancelled delegations in the full state,
//       impossible joins of failed delegations in a copy of it;
//   512 runs waiting for the user, each with its pending question;
//
// all already reconciled, so a pass changes nothing; and an empty state.
// It measures, best and median of --repetitions passes (default 200):
//
//   empty       serviceTick on the empty state
//   full        serviceTick on the full state
//   pass        reconcileOrchestration alone on the full state
//   impossible  reconcileOrchestration alone on the copy with impossible joins
//   delegations reconcileDelegationStates alone on the full state
//
// and prints full/empty. A pass that changes nothing writes nothing, so the
// disk is not part of what is timed.
//
// Single-threaded, as the serve loop is.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_daemon_state.h"
#include "bench/support/repeated_timing.h"
#include "divida/base/io.h"
#include "divida/daemon/daemon_context.h"
#include "divida/daemon/orchestration_reconciliation.h"
#include "divida/daemon/service_tick.h"
#include "divida/delegation/delegation_lifecycle.h"
#include "divida/state/durable_state.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

constexpr std::size_t kAskers = kMaxHumanInputRequests;
constexpr std::size_t kMembersPerJoin = 2;
static_assert(kMembersPerJoin * kMaxDelegationJoins == kMaxDelegations);
// Pending joins: their parent and child tasks, with the askers', fill the
// task list; the settled joins' parents are earlier runs of parent tasks.
constexpr std::size_t kPendingJoins = (kMaxTasks - kAskers) / (1 + kMembersPerJoin);
constexpr std::size_t kSettledJoins = kMaxDelegationJoins - kPendingJoins;
static_assert(kPendingJoins == 512 && kSettledJoins == 1536);
static_assert(kPendingJoins * (1 + kMembersPerJoin) + kAskers == kMaxTasks);
static_assert(kMaxTasks + kSettledJoins <= kMaxRuns);

constexpr std::int64_t kT0 = 1'765'706'550'000;
constexpr std::int64_t kFarAheadMs = 4'102'444'800'000;  // 2100-01-01

std::string idOf(std::size_t n) { return bench::numberedStateId(n); }

[[noreturn]] void die(const char* what, Error e) { bench::stopBench("delegation_reconciliation_bench", what, e); }

// A state in a fresh directory under $TMPDIR, removed with it.
struct BenchState : bench::BenchDaemonState {
  BenchState() : BenchDaemonState("delegation_reconciliation_bench") {}
};

// Tasks and runs are found through their id indexes: the record just
// appended is entered in its list's.
template <class Record>
void indexLast(IdIndex& index, const std::vector<Record>& list) {
  if (auto r = index.insert(std::span<const Record>(list), list.back().id, list.size() - 1); !r) {
    die("id index", r.error());
  }
}

void addTask(DurableState& state, const std::string& id, const std::string& latestRun, TaskState taskState) {
  Task t;
  t.id = id;
  t.workspaceId = idOf(1);
  t.state = taskState;
  t.latestRunId = latestRun;
  t.createdAtMs = kT0;
  t.admittedAtMs = kT0;
  state.tasks.push_back(t);
  indexLast(state.taskIndex, state.tasks);
}

void addRun(DurableState& state, const std::string& id, const std::string& task, std::uint32_t attempt,
            RunState runState) {
  Run r;
  r.id = id;
  r.taskId = task;
  r.workspaceId = idOf(1);
  r.attempt = attempt;
  r.generation = 1;
  r.state = runState;
  r.environmentId = idOf(2);
  r.environmentGeneration = 1;
  r.createdAtMs = kT0;
  r.startedAtMs = kT0;
  r.lastActivityAtMs = kT0;
  if (isTerminalRunState(runState)) r.finishedAtMs = kT0 + 1;
  state.runs.push_back(r);
  indexLast(state.runIndex, state.runs);
}

Delegation member(const std::string& id, const std::string& parentRun, DelegationState delegationState) {
  Delegation g;
  g.id = id;
  g.sourceRoomId = idOf(3);
  g.sourceThreadId = idOf(4);
  g.destinationRoomId = idOf(5);
  g.destinationThreadId = idOf(6);
  g.destinationAgentId = idOf(7);
  g.parentRunId = parentRun;
  g.parentRunGeneration = 1;
  g.context.objective = "o";
  g.context.digest = std::string(64, 'c');
  g.state = delegationState;
  g.createdAtMs = kT0;
  if (delegationState != DelegationState::Running) g.completedAtMs = kT0 + 1;
  return g;
}

// `settled`: the outcome of the joins of earlier parent runs.
void fill(DurableState& state, JoinOutcome settled) {
  std::size_t next = 100000;
  // Pending joins: the parent waits on two running delegations.
  for (std::size_t j = 0; j < kPendingJoins; ++j) {
    const std::string parentTask = idOf(next++);
    const std::string parentRun = idOf(next++);
    addTask(state, parentTask, parentRun, TaskState::Waiting);
    addRun(state, parentRun, parentTask, 2, RunState::WaitingOnDelegation);
    DelegationJoin join;
    join.id = idOf(next++);
    join.parentRunId = parentRun;
    join.parentRunGeneration = 1;
    join.continuationId = idOf(next++);
    for (std::size_t k = 0; k < kMembersPerJoin; ++k) {
      const std::string childTask = idOf(next++);
      const std::string childRun = idOf(next++);
      addTask(state, childTask, childRun, TaskState::Active);
      addRun(state, childRun, childTask, 1, RunState::Working);
      Delegation g = member(idOf(next++), parentRun, DelegationState::Running);
      g.childTaskIds = {childTask};
      g.childRunIds = {childRun};
      join.delegationIds.push_back(g.id);
      state.delegations.push_back(std::move(g));
    }
    state.delegationJoins.push_back(std::move(join));
  }
  // Settled joins of earlier parent runs (first attempts of the parent
  // tasks above), their members cancelled.
  for (std::size_t j = 0; j < kSettledJoins; ++j) {
    const Task& parentTask = state.tasks[(j % kPendingJoins) * (1 + kMembersPerJoin)];
    const std::string parentRun = idOf(next++);
    addRun(state, parentRun, parentTask.id, 1, RunState::Interrupted);
    DelegationJoin join;
    join.id = idOf(next++);
    join.parentRunId = parentRun;
    join.parentRunGeneration = 1;
    join.continuationId = idOf(next++);
    join.outcome = settled;
    join.completedAtMs = kT0 + 1;
    join.resultSummary = "settled";
    for (std::size_t k = 0; k < kMembersPerJoin; ++k) {
      Delegation g = member(idOf(next++), parentRun,
                            settled == JoinOutcome::Cancelled ? DelegationState::Cancelled : DelegationState::Failed);
      g.cancellationPolicy = CancellationPolicy::Detach;
      join.delegationIds.push_back(g.id);
      join.terminalDelegationIds.push_back(g.id);
      state.delegations.push_back(std::move(g));
    }
    state.delegationJoins.push_back(std::move(join));
  }
  // Runs waiting for the user's answer.
  for (std::size_t a = 0; a < kAskers; ++a) {
    const std::string task = idOf(next++);
    const std::string run = idOf(next++);
    addTask(state, task, run, TaskState::Waiting);
    addRun(state, run, task, 1, RunState::WaitingForUser);
    HumanInputRequest h;
    h.id = idOf(next++);
    h.runId = run;
    h.runGeneration = 1;
    h.runtimeSessionId = idOf(next++);
    h.processInstanceId = idOf(next++);
    h.policyDigest = std::string(64, 'd');
    h.schemaJson = "{}";
    h.schemaDigest = std::string(64, 'e');
    h.prompt = "Ship it?";
    h.options = {"yes", "no"};
    h.payloadDigest = std::string(64, 'f');
    h.requestedAtMs = kT0;
    h.expiresAtMs = kFarAheadMs;
    state.humanInputRequests.push_back(std::move(h));
  }
}

using ::orvex::bench::Timing;
using ::orvex::bench::tickDeadline;
using ::orvex::bench::timeEach;

// One pass on `s`, which must be at rest.
void reconcileAtRest(BenchState& s) {
  auto r = reconcileOrchestration(s.context, s.io.wallClockMs());
  if (!r) die("reconcileOrchestration", r.error());
  if (r->changes != 0 || r->skipped != 0) {
    std::fprintf(stderr, "delegation_reconciliation_bench: the state was not at rest (%llu changes, %llu skipped)\n",
                 static_cast<unsigned long long>(r->changes), static_cast<unsigned long long>(r->skipped));
    std::exit(1);
  }
}

int run(int repetitions) {
  BenchState empty;
  BenchState full;
  fill(*full.state, JoinOutcome::Cancelled);
  BenchState impossible;
  fill(*impossible.state, JoinOutcome::Impossible);
  std::printf("full state: %zu delegations, %zu joins, %zu human input requests, %zu tasks, %zu runs\n",
              full.state->delegations.size(), full.state->delegationJoins.size(),
              full.state->humanInputRequests.size(), full.state->tasks.size(), full.state->runs.size());

  const std::uint64_t eventsBefore = full.state->nextEventSequence + impossible.state->nextEventSequence;
  const auto tick = [](BenchState& s) {
    if (auto r = serviceTick(s.context, tickDeadline(s.io)); !r) die("serviceTick", r.error());
  };
  const Timing emptyTicks = timeEach(repetitions, [&] { tick(empty); });
  const Timing fullTicks = timeEach(repetitions, [&] { tick(full); });
  const Timing passes = timeEach(repetitions, [&] { reconcileAtRest(full); });
  const Timing impossiblePasses = timeEach(repetitions, [&] { reconcileAtRest(impossible); });
  const Timing delegations = timeEach(repetitions, [&] {
    auto r = reconcileDelegationStates(*full.state, full.io.wallClockMs());
    if (!r) die("reconcileDelegationStates", r.error());
  });
  if (full.state->nextEventSequence + impossible.state->nextEventSequence != eventsBefore) {
    std::fprintf(stderr, "delegation_reconciliation_bench: a pass changed the full state\n");
    return 1;
  }

  std::printf("%-12s %10s %10s   (ms, %d repetitions)\n", "", "best", "median", repetitions);
  const std::pair<const char*, const Timing*> rows[] = {{"empty", &emptyTicks},
                                                         {"full", &fullTicks},
                                                         {"pass", &passes},
                                                         {"impossible", &impossiblePasses},
                                                         {"delegations", &delegations}};
  for (const auto& [name, timing] : rows) std::printf("%-12s %10.3f %10.3f\n", name, timing->best(), timing->median());
  std::printf("full/empty: %.1f (median); the tick runs about every 10 ms\n",
              fullTicks.median() / std::max(emptyTicks.median(), 1e-6));
  return 0;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  return orvex::divida::run(orvex::bench::repetitionsOption(argc, argv, 200));
}
