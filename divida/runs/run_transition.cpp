/*
 * Moves runs between states and adds new runs to the durable state. A fixed table gives each
 * RunState the summary for its transition event and the task state that follows it. transitionRun
 * runs inside changeState and goes in a fixed order: validate the request, build updated copies of
 * the run and its task, work out which pending human-input request or delegation join must be
 * settled, prepare any runtime-message finalization, then stage everything on one StateChange and
 * install it. Nothing in the stored state is changed before staging, so a refusal along the way
 * leaves the state as it was.
 */
#include "divida/runs/run_transition.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "divida/runs/runtime_messages.h"
#include "divida/state/event_emission.h"
#include "divida/state/join_summary.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using enum RunState;

// The number of RunState enumerators; the row table is sized by it so that indexing by an enum
// value stays in range.
constexpr std::size_t kRunStateCount = records::enumCount<RunState>();

// One row per run state: the text of the transition event announcing a move to that state, and the
// task state that follows it.
struct RunStateRow {
  std::string_view summary;
  TaskState taskState;
};

// Rows must appear in the order of the RunState enumerators, because lookups index by the enum's
// numeric value: for example Queued (0) reads "run queued" and Admitted. Cancelling and Paused map
// the task to Waiting, not Active; Interrupted, TimedOut, Rejected and Lost all map the task to
// Failed.
constexpr std::array<RunStateRow, kRunStateCount> kRunStateRows{{
    {"run queued", TaskState::Admitted},
    {"run admitted", TaskState::Admitted},
    {"run starting", TaskState::Active},
    {"run working", TaskState::Active},
    {"run waiting for user", TaskState::Waiting},
    {"run waiting for approval", TaskState::Waiting},
    {"run waiting on delegation", TaskState::Waiting},
    {"run cancelling", TaskState::Waiting},
    {"run reconciling", TaskState::Active},
    {"run paused", TaskState::Waiting},
    {"run succeeded", TaskState::Succeeded},
    {"run failed", TaskState::Failed},
    {"run cancelled", TaskState::Cancelled},
    {"run interrupted", TaskState::Failed},
    {"run timed out", TaskState::Failed},
    {"run rejected", TaskState::Failed},
    {"run lost", TaskState::Failed},
}};

// The terminal targets that every waiting state and Paused may reach.
constexpr std::initializer_list<RunState> kTerminalStates{Succeeded, Failed,    Cancelled, Interrupted,
                                                          TimedOut,  Rejected, Lost};

// A linear search; the lists are a dozen entries at most.
bool contains(std::initializer_list<RunState> states, RunState s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

// A join still holds its parent in its wait while it is pending, or while it is satisfied but its
// continuation has not yet been taken.
bool isWaitingForJoin(const DelegationJoin& j) {
  return j.outcome == JoinOutcome::Pending ||
         (j.outcome == JoinOutcome::Satisfied && j.continuationState == ContinuationState::Pending);
}

// Looks among the joins of this run id and generation for the one that still holds the run. It
// returns its position and an updated copy, or nullopt when there is none. The stored join is not
// touched.
Result<std::optional<std::pair<std::size_t, DelegationJoin>>> settledJoinOf(const DurableState& state,
                                                                           const Run& parent, std::int64_t atMs) {
  std::optional<std::size_t> waitingAt;
  for (std::size_t i : positionsOfRun<DelegationJoin>(state, parent.id, parent.generation)) {
    if (!isWaitingForJoin(state.delegationJoins[i])) continue;
    // Two joins holding the same run is a state the store should never contain.
    if (waitingAt) return fail(Error::CorruptStore);
    waitingAt = i;
  }
  if (!waitingAt) return std::nullopt;
  DelegationJoin next = state.delegationJoins[*waitingAt];
  // A pending join is cancelled outright. Its summary is formatted from the updated copy, so the
  // summary text reflects the Cancelled outcome rather than Pending.
  if (next.outcome == JoinOutcome::Pending) {
    next.outcome = JoinOutcome::Cancelled;
    next.continuationState = ContinuationState::NotRequired;
    next.continuationRunId.reset();
    next.completedAtMs = atMs;
    auto summary = formatDelegationJoinSummary(state, next);
    if (!summary) return fail(summary.error());
    next.resultSummary = std::move(*summary);
  } else {
    // A satisfied join keeps its Satisfied outcome; only the continuation the run can no longer
    // take is marked failed.
    next.continuationState = ContinuationState::Failed;
  }
  return std::pair{*waitingAt, std::move(next)};
}

// Same pattern as settledJoinOf, for human input: at most one pending request may exist for the
// run's id and generation, and more than one yields CorruptStore.
Result<std::optional<std::pair<std::size_t, HumanInputRequest>>> cancelledRequestOf(const DurableState& state,
                                                                                   const Run& run,
                                                                                   std::int64_t atMs) {
  std::optional<std::size_t> pendingAt;
  for (std::size_t i : positionsOfRun<HumanInputRequest>(state, run.id, run.generation)) {
    if (state.humanInputRequests[i].state != HumanInputState::Pending) continue;
    if (pendingAt) return fail(Error::CorruptStore);
    pendingAt = i;
  }
  if (!pendingAt) return std::nullopt;
  HumanInputRequest next = state.humanInputRequests[*pendingAt];
  next.state = HumanInputState::Cancelled;
  next.resolvedAtMs = atMs;
  return std::pair{*pendingAt, std::move(next)};
}

}  // namespace

// Dispatches on the run's stored state, so callers pass the run as it was before the move. Any
// state other than the two waits returns an empty SettledWaits.
Result<SettledWaits> settleWaitsOfRun(const DurableState& state, const Run& run, std::int64_t atMs) {
  SettledWaits settled;
  if (run.state == WaitingForUser) {
    auto request = cancelledRequestOf(state, run, atMs);
    if (!request) return fail(request.error());
    settled.humanInput = std::move(*request);
  } else if (run.state == WaitingOnDelegation) {
    auto join = settledJoinOf(state, run, atMs);
    if (!join) return fail(join.error());
    settled.join = std::move(*join);
  }
  return settled;
}

bool isRunTransitionAllowed(RunState from, RunState to) {
  // A terminal source refuses every target, even itself; the test "terminal even to itself"
  // depends on this check coming before the same-state one.
  if (isTerminalRunState(from)) return false;
  // A same-state move (e.g. Working to Working) is allowed and only refreshes the activity time.
  if (from == to) return true;
  switch (from) {
    case Queued:
      return contains({Admitted, Starting, Cancelled, Rejected}, to);
    case Admitted:
      return contains({Starting, Cancelled, Rejected}, to);
    case Starting:
      return contains({Working, Cancelling, Reconciling, Failed, Lost}, to);
    case Working:
      return contains({WaitingForUser, WaitingForApproval, WaitingOnDelegation, Cancelling, Reconciling, Succeeded,
                       Failed, Cancelled, Interrupted, TimedOut, Rejected, Lost},
                      to);
    case WaitingForUser:
    case WaitingForApproval:
    case WaitingOnDelegation:
    case Paused:
      // Paused shares the waiting states' targets, yet no state lists Paused as a target, so a run
      // cannot be moved into Paused through this table.
      return contains({Working, Cancelling, Reconciling}, to) || contains(kTerminalStates, to);
    case Cancelling:
      return contains({Reconciling, Failed, Cancelled, Lost}, to);
    case Reconciling:
      return contains({Working, Cancelling, Failed, Lost}, to);
    // Only terminal states are left unlisted, and those were already refused above.
    default:
      return false;
  }
}

std::string_view runEventSummary(RunState state) { return kRunStateRows[static_cast<std::size_t>(state)].summary; }

TaskState taskStateForRun(RunState state) { return kRunStateRows[static_cast<std::size_t>(state)].taskState; }

// Pushes first, then indexes against a span taken after the push, so the index sees the new run at
// `position`. On an index failure pop_back restores the list. DuplicateId becomes CorruptStore;
// any other index error becomes StoreFull.
Result<void> appendRun(DurableState& state, Run run) {
  state.runs.reserve(state.runs.size() + 1);
  state.runs.push_back(std::move(run));
  const std::size_t position = state.runs.size() - 1;
  auto inserted = state.runIndex.insert(std::span<const Run>(state.runs), state.runs.back().id, position);
  if (!inserted) {
    state.runs.pop_back();
    return fail(inserted.error() == Error::DuplicateId ? Error::CorruptStore : Error::StoreFull);
  }
  return {};
}

Result<Run> transitionRun(DurableState& state, std::string_view runId, std::uint64_t expectedGeneration,
                          RunState target, std::int64_t nowMs, std::string_view summary,
                          const RuntimeMessageFinalization& finalization) {
  return changeState(state, [&](StateChange& change) -> Result<Run> {
    const auto runAt = findIndex<Run>(state, runId);
    if (!runAt) return fail(Error::UnknownRun);
    const Run& current = state.runs[*runAt];
    // The generation is checked before terminality, so a stale caller of a finished run sees
    // StaleRunGeneration rather than TerminalRunImmutable.
    if (current.generation != expectedGeneration) return fail(Error::StaleRunGeneration);
    if (isTerminalRunState(current.state)) return fail(Error::TerminalRunImmutable);
    if (!isRunTransitionAllowed(current.state, target)) return fail(Error::InvalidTransition);
    // Any finalization other than none is accepted only for a move to Succeeded.
    if (!std::holds_alternative<NoRuntimeMessageFinalization>(finalization) && target != Succeeded) {
      return fail(Error::InvalidRuntimeMessageFinalization);
    }
    const auto taskAt = findIndex<Task>(state, current.taskId);
    if (!taskAt) return fail(Error::CorruptStore);  // a loaded or stored run always has its task

    // A clock stepped backwards must not store a time before one already
    // stored: the loader would refuse such a state.
    const std::int64_t at = std::max({nowMs, current.createdAtMs, current.lastActivityAtMs,
                                      current.startedAtMs.value_or(nowMs)});
    // Work on copies; the stored run and task change only through change.put.
    Run run = current;
    Task task = state.tasks[*taskAt];
    // The summary is stored only for terminal targets, and an empty summary is stored as an empty
    // string, not left absent.
    if (isTerminalRunState(target)) {
      run.resultSummary = std::string(summary);
      run.finishedAtMs = at;
      task.resultSummary = std::string(summary);
      // Example: with at = 9000 and a task created and admitted at 100, completedAtMs is 9000; it
      // can never fall below the task's own earlier times.
      task.completedAtMs = std::max({at, task.createdAtMs, task.admittedAtMs});
    }
    run.state = target;
    run.lastActivityAtMs = at;
    // Only the first entry into Starting sets startedAtMs; a later pass through Reconciling and
    // back keeps it.
    if (target == Starting && !run.startedAtMs) run.startedAtMs = at;
    task.state = taskStateForRun(target);

    // Whatever way the run leaves its wait, what waited on it is settled
    // with it: a pending join or request naming a run that no longer waits
    // would make the next start-up refuse the store.
    SettledWaits waits;
    // A same-state move does not leave any wait, so nothing is settled. `current`, not `run`, is
    // passed so the settle sees the wait being left.
    if (target != current.state) {
      auto settled = settleWaitsOfRun(state, current, at);
      if (!settled) return fail(settled.error());
      waits = std::move(*settled);
    }
    // Checked and built before anything is staged; a compaction it needs
    // commits on its own but moves neither runs nor tasks.
    auto prepared = prepareRuntimeMessageFinalization(state, current, expectedGeneration, at, finalization);
    if (!prepared) return fail(prepared.error());

    // Kept for the return value, because `run` is moved into the change below.
    Run answer = run;
    // The staging order decides the order of the event's changes: task, run, settled wait, then
    // finalization records.
    change.eventFor(run, EventKind::StateTransition, runEventSummary(target), at);
    change.put(state.tasks, *taskAt, std::move(task));
    change.put(state.runs, *runAt, std::move(run));
    if (waits.humanInput) change.put(state.humanInputRequests, waits.humanInput->first, std::move(waits.humanInput->second));
    if (waits.join) change.put(state.delegationJoins, waits.join->first, std::move(waits.join->second));
    stageRuntimeMessageFinalization(change, std::move(*prepared));
    // If install fails, the error is returned and the answer is dropped.
    if (auto installed = change.install(); !installed) return fail(installed.error());
    return answer;
  });
}

}  // namespace orvex::divida
