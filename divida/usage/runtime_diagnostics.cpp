/*
 * Records one runtime diagnostic after a runtime request, as a best-effort change of its own.
 * recordRuntimeDiagnostic first checks that durability holds, that the run still exists at the
 * session's generation and that the stored session agrees with the given one; any failed check
 * returns without recording. It then builds a DiagnosticCandidate from the session's correlation
 * and the facts. It appends the candidate to a copy of the diagnostics page and, unless the store
 * reports a replay, installs the copy through a single swap step of the state change.
 */
#include "divida/usage/runtime_diagnostics.h"

#include <memory>
#include <tuple>
#include <utility>

#include "divida/records/record_validators.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_change.h"
#include "divida/usage/execution_diagnostics.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The stored session is still the runtime `session` describes: a diagnostic
// about an older or another process would be wrongly correlated.
bool agrees(const RuntimeSession& stored, const RuntimeSession& session) {
  return stored.runId == session.runId && stored.runGeneration == session.runGeneration &&
         stored.processInstanceId == session.processInstanceId &&
         optionalStringEql(stored.executionSourceId, session.executionSourceId) &&
         optionalStringEql(stored.executionEpoch, session.executionEpoch) &&
         optionalStringEql(stored.executionBindingDigest, session.executionBindingDigest);
}

}  // namespace

void recordRuntimeDiagnostic(DurableState& state, const RuntimeSession& session, const RuntimeDiagnosticFacts& facts,
                             std::int64_t nowMs) {
  if (state.durabilityLost) return;
  const auto runAt = findIndex<Run>(state, session.runId);
  // The run must exist and still be at the session's generation; otherwise the diagnostic would be
  // tied to a run the session no longer describes.
  if (!runAt || state.runs[*runAt].generation != session.runGeneration) return;
  const RuntimeSession* stored = findRecord<RuntimeSession>(state, session.id);
  if (stored == nullptr || !agrees(*stored, session)) return;

  // Outcome ignored: recording never changes the answer of the request.
  std::ignore = changeState(state, [&](StateChange& change) -> Result<void> {
    DiagnosticCandidate candidate;
    // The session's execution source is used only when the facts carry their own sequence and the
    // session names a source. Otherwise the installation is the source, and the store numbers the
    // event for that source and the session's execution epoch.
    const bool fromSource = facts.sourceSequence && session.executionSourceId;
    candidate.sourceId = fromSource ? std::string_view(*session.executionSourceId) : state.installationId;
    candidate.sourceSequence = facts.sourceSequence
                                   ? *facts.sourceSequence
                                   : nextDiagnosticSourceSequence(state.executionDiagnostics, candidate.sourceId,
                                                                  session.executionEpoch);
    candidate.correlation = DiagnosticCorrelation{session.runId,
                                                  session.runGeneration,
                                                  session.id,
                                                  session.processInstanceId,
                                                  state.installationId,
                                                  session.executionSourceId,
                                                  session.executionEpoch,
                                                  session.executionBindingDigest};
    candidate.fields = facts.fields;
    candidate.observedAtMs = nowMs;
    candidate.kind = facts.kind;
    candidate.severity = facts.severity;
    candidate.source = facts.source;
    candidate.reason = facts.reason;

    // The append runs on a copy, installed by the change's one step, so a
    // change that fails leaves the store as it was.
    auto page = std::make_shared<ExecutionDiagnosticsPage>(state.executionDiagnostics);
    auto appended = appendExecutionDiagnostic(*page, candidate);
    if (!appended) return fail(appended.error());
    // A replay means the store already holds this diagnostic, so nothing is installed.
    if (appended->replayed) return {};
    ExecutionDiagnosticsPage& live = state.executionDiagnostics;
    // Both the step and its undo are one swap with the shared copy, which the lambdas keep alive,
    // so undoing puts the old page back.
    change.step([&live, page]() -> Result<void> { std::swap(live, *page); return {}; },
                [&live, page] { std::swap(live, *page); });
    return change.install();
  });
}

}  // namespace orvex::divida
