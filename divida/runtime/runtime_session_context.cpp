/*
 * Connects a live pool entry to its durable runtime session record. runtimeSessionContextOf copies
 * the entry's identity, backend, launch and policy values into a context that points at the state.
 * publishClientSessionState later builds a complete record from that context, carries forward from
 * the stored record what the entry does not hold, and hands the result to setRuntimeSessionState,
 * which checks it against the stored version.
 */
#include "divida/runtime/runtime_session_context.h"

#include "divida/runtime/agent_pool_entry.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {

RuntimeSessionContext runtimeSessionContextOf(const AgentPoolEntry& entry, DurableState& state) {
  RuntimeSessionContext context;
  // Only a pointer to the state is kept, so the state must outlive the context; every other field
  // is taken from the entry as it stands at this call.
  context.state = &state;
  context.session = entry.session;
  context.backendId = entry.backendId;
  context.backendSessionId = entry.boundBackendSessionId;
  context.launchDigest = entry.launchDigest;
  context.capabilitySnapshot = entry.capabilitySnapshot;
  context.policyDigest = entry.policyDigest;
  context.filesystemWrite = entry.policy.filesystemWrite;
  context.externalMutation = entry.policy.externalMutation;
  context.negotiatedProtocolVersion = entry.negotiatedProtocolVersion;
  context.terminalMode = entry.terminalMode;
  return context;
}

Result<bool> publishClientSessionState(const RuntimeSessionContext& context, RuntimeSessionState next,
                                       bool cancellationRequested, bool cancellationConfirmed, std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  const auto at = findIndex<RuntimeSession>(state, context.session.runtimeSessionId);
  const RuntimeSession* stored = at ? &state.runtimeSessions[*at] : nullptr;

  RuntimeSession session;
  session.id = context.session.runtimeSessionId;
  session.runId = context.session.runId;
  session.runGeneration = context.session.runGeneration;
  session.processInstanceId = context.session.processInstanceId;
  session.adapterKind = AdapterKind::Acp;
  session.backendId = context.backendId;
  session.backendSessionId = context.backendSessionId;
  session.poolKeyDigest = context.launchDigest;
  session.negotiatedProtocolVersion = context.negotiatedProtocolVersion;
  session.capabilitySnapshot = context.capabilitySnapshot;
  session.terminalMode = context.terminalMode;
  session.state = next;
  // Flags only accumulate, as the successor check requires: a confirmation also counts as a
  // request, and a stored true is never dropped, so publishing Idle with both false after a
  // cancellation keeps cancellationRequested true.
  const bool anyFlag = cancellationRequested || cancellationConfirmed;
  session.cancellationRequested = anyFlag || (stored != nullptr && stored->cancellationRequested);
  session.cancellationConfirmed = cancellationConfirmed || (stored != nullptr && stored->cancellationConfirmed);
  // Reusing the stored creation time satisfies the successor check's equality on createdAtMs; only
  // a first record takes nowMs.
  session.createdAtMs = stored != nullptr ? stored->createdAtMs : nowMs;
  session.updatedAtMs = nowMs;
  if (next == RuntimeSessionState::Lost) session.lostAtMs = nowMs;
  // The context carries no execution binding, and the successor check demands these stay as
  // stored, so they are copied over; a first record leaves them empty.
  if (stored != nullptr) {
    session.executionSourceId = stored->executionSourceId;
    session.executionEpoch = stored->executionEpoch;
    session.executionBindingDigest = stored->executionBindingDigest;
    session.executionWorkspaceAccess = stored->executionWorkspaceAccess;
    session.executionCursor = stored->executionCursor;
    session.executionLastObservationDigest = stored->executionLastObservationDigest;
  }
  return setRuntimeSessionState(state, session);
}

// Always false; the arguments are not read.
bool hasExecutionBinding(const DurableState&, std::string_view, std::uint64_t) { return false; }

}  // namespace orvex::divida
