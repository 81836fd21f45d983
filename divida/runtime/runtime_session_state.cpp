/*
 * Holds the rules a runtime session record must keep from one version to the next, and the single
 * path that writes one. setRuntimeSessionState runs inside changeState: it checks the run and
 * generation, validates the record, and checks it against the stored version with
 * checkRuntimeSessionSuccessor. Only then does it record a RuntimeSessionChanged event, put or
 * append the record, and install the change. advanceRunFromRuntime is separate: it moves a run
 * through transitionRun and inserts the starting step that a working target needs.
 */
#include "divida/runtime/runtime_session_state.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "divida/records/remote/runtime_session_validation.h"
#include "divida/state/event_emission.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

using enum RuntimeSessionState;

// Indexed by the enum's value, so this order must follow RuntimeSessionState's declaration order,
// from Starting through Lost.
constexpr std::array<std::string_view, 9> kSummaries{
    "runtime session starting", "runtime session ready",   "runtime session running",
    "runtime session requires action", "runtime session idle", "runtime session cancelling",
    "runtime session closing",  "runtime session closed",  "runtime session lost"};

bool in(std::initializer_list<RuntimeSessionState> states, RuntimeSessionState s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

// Absent in both, or present in both and equal.
template <typename T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Once the stored record knows it, the next must say the same.
template <typename T>
bool keeps(const std::optional<T>& stored, const std::optional<T>& next) {
  // For example, a stored backendSessionId of nullopt accepts any next value, while a stored value
  // must reappear unchanged: once learned, it is never cleared or altered.
  return !stored || (next && *next == *stored);
}

}  // namespace

// Cancelling may only settle into Idle, Closed or Lost and never return to Running; Ready may not
// go straight to Idle.
bool isRuntimeSessionStepAllowed(RuntimeSessionState from, RuntimeSessionState to) {
  if (from == to) return true;
  switch (from) {
    case Starting:
      return in({Ready, Running, Closing, Closed, Lost}, to);
    case Ready:
      return in({Running, Closing, Closed, Lost}, to);
    case Running:
      return in({RequiresAction, Idle, Cancelling, Closing, Closed, Lost}, to);
    case RequiresAction:
      return in({Running, Idle, Cancelling, Closing, Closed, Lost}, to);
    case Idle:
      return in({Running, Closing, Closed, Lost}, to);
    case Cancelling:
      return in({Idle, Closed, Lost}, to);
    case Closing:
      return in({Closed, Lost}, to);
    case Closed:
    case Lost:
      return false;
  }
  return false;
}

std::string_view runtimeSessionSummary(RuntimeSessionState state) {
  return kSummaries[static_cast<std::size_t>(state)];
}

// The execution cursor may advance with any last observation digest, but at an equal cursor the
// digest must match: cursor 5 to 6 with a new digest passes, while 5 to 5 with a new digest
// conflicts.
Result<void> checkRuntimeSessionSuccessor(const RuntimeSession& e, const RuntimeSession& n) {
  const bool ok =
      e.runId == n.runId && e.runGeneration == n.runGeneration && e.processInstanceId == n.processInstanceId &&
      e.adapterKind == n.adapterKind && e.backendId == n.backendId &&  //
      keeps(e.backendSessionId, n.backendSessionId) &&                 //
      e.poolKeyDigest == n.poolKeyDigest &&                            //
      keeps(e.negotiatedProtocolVersion, n.negotiatedProtocolVersion) &&
      keeps(e.capabilitySnapshot, n.capabilitySnapshot) && e.terminalMode == n.terminalMode &&
      sameOptional(e.executionSourceId, n.executionSourceId) && sameOptional(e.executionEpoch, n.executionEpoch) &&
      sameOptional(e.executionBindingDigest, n.executionBindingDigest) &&
      sameOptional(e.executionWorkspaceAccess, n.executionWorkspaceAccess) &&
      n.executionCursor >= e.executionCursor &&
      (n.executionCursor != e.executionCursor ||
       sameOptional(e.executionLastObservationDigest, n.executionLastObservationDigest)) &&
      e.createdAtMs == n.createdAtMs && n.updatedAtMs >= e.updatedAtMs &&
      (!e.cancellationRequested || n.cancellationRequested) && (!e.cancellationConfirmed || n.cancellationConfirmed) &&
      isRuntimeSessionStepAllowed(e.state, n.state);
  if (!ok) return fail(Error::RuntimeSessionConflict);
  return {};
}

Result<bool> setRuntimeSessionState(DurableState& state, const RuntimeSession& session) {
  return changeState(state, [&](StateChange& change) -> Result<bool> {
    // These checks run before anything is staged: the run is known, its generation is current, and
    // the record is valid on its own.
    const auto runAt = findIndex<Run>(state, session.runId);
    if (!runAt) return fail(Error::UnknownRun);
    if (state.runs[*runAt].generation != session.runGeneration) return fail(Error::StaleRunGeneration);
    if (!validateRuntimeSession(session)) return fail(Error::InvalidRuntimeSession);
    const auto existing = findIndex<RuntimeSession>(state, session.id);
    if (existing) {
      const RuntimeSession& stored = state.runtimeSessions[*existing];
      if (auto r = checkRuntimeSessionSuccessor(stored, session); !r) return fail(r.error());
      // An identical record returns false before any event is staged, so republishing an unchanged
      // session adds no event.
      if (stored == session) return false;
    } else if (state.runtimeSessions.size() >= kMaxRuntimeSessions) {
      return fail(Error::StoreFull);
    }
    // The event is stamped with the record's updatedAtMs rather than a fresh clock reading, tied
    // to the run and session and caused by the process.
    EventInput& input = change.event(EventKind::RuntimeSessionChanged, runtimeSessionSummary(session.state),
                                     session.updatedAtMs);
    input.runId = session.runId;
    input.correlationId = session.id;
    input.causationId = session.processInstanceId;
    if (existing) {
      change.put(state.runtimeSessions, *existing, session);
    } else {
      // Only a new record's full contents travel in the event's changes; an update is written
      // through put alone.
      input.changes.push_back(EventChange{session});
      change.append(state.runtimeSessions, session);
    }
    if (auto r = change.install(); !r) return fail(r.error());
    return true;
  });
}

Result<void> advanceRunFromRuntime(DurableState& state, std::string_view runId, std::uint64_t generation,
                                   RunState target, std::int64_t nowMs) {
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  if (run.generation != generation) return fail(Error::StaleRunGeneration);
  // Terminal runs and runs already at the target succeed without a transition, for example a
  // Cancelled run asked for Cancelled.
  if (isTerminalRunState(run.state) || run.state == target) return {};
  // A Queued or Admitted run needs two transitions to reach Working: first Starting, then Working.
  if (target == RunState::Working && (run.state == RunState::Queued || run.state == RunState::Admitted)) {
    if (auto r = transitionRun(state, runId, generation, RunState::Starting, nowMs, ""); !r) return fail(r.error());
  }
  if (auto r = transitionRun(state, runId, generation, target, nowMs, "ACP runtime observation"); !r) {
    return fail(r.error());
  }
  return {};
}

}  // namespace orvex::divida
