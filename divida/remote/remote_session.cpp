/*
 * Implements the coordinating side's remote session methods. Bind checks an execution binding
 * against the durable state and the run's credential binding, brings the run's scheduler slot to
 * admitted or started, then in one state change moves the run toward working and creates its bound
 * session in running. Attach and close find that session again through findBoundSession by the
 * identity the binding produced. buildRemoteSessionView turns a stored, attached session into the
 * context that publishClientSessionState acts on. Every method requires a non-null context.state,
 * and bind also drives context.scheduler, whose slot is settled back to the run when the launch
 * fails.
 */
#include "divida/remote/remote_session.h"

#include <optional>
#include <utility>

#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/scheduler.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_change.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Summaries recorded with the run's transitions to Starting and to Working during a bind's launch.
constexpr std::string_view kLaunchIntentSummary = "remote ACP execution launch intent";
constexpr std::string_view kLaunchCommittedSummary = "remote ACP execution launch committed";

// True for an empty list; a single text that is not a UUID fails the whole group.
bool allUuids(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!isUuid(text)) return false;
  }
  return true;
}

// Read access is required for any workspace, write access only when the workspace is writable. For
// example, a read-only binding passes under a policy that denies filesystemWrite.
Result<void> checkWorkspacePolicy(const DefaultPolicyProfile& policy, bool writable) {
  if (!policy.filesystemRead) return fail(Error::RuntimeWorkspaceReadDenied);
  if (writable && !policy.filesystemWrite) return fail(Error::RuntimeWorkspaceWriteDenied);
  return {};
}

// Steps of bind that only read: the binding's forms and its agreement with
// this daemon, the run, and the run's credential binding.
Result<void> checkBindingAgainstState(const AgentRuntimeContext& context, const ExecutionBinding& b) {
  const DurableState& state = *context.state;
  // Every id the binding carries must be a UUID before any lookup is made; a malformed id gets the
  // same InvalidRemoteExecution as a binding for another coordinator or another policy digest.
  if (!isUuid(b.coordinatorId) ||
      !allUuids({b.executionSourceId, b.executionEpoch, b.executionHostId, b.runId, b.runtimeSessionId}) ||
      !allUuids({b.processInstanceId, b.agentDefinitionId, b.credentialProfileId})) {
    return fail(Error::InvalidRemoteExecution);
  }
  if (b.coordinatorId != state.installationId) return fail(Error::InvalidRemoteExecution);
  if (b.policyDigest != context.defaultPolicyDigest) return fail(Error::InvalidRemoteExecution);
  // Only ACP protocol versions 1 and 2 are accepted, the same set that checkCapabilitySnapshot and
  // buildRemoteSessionView allow.
  if (b.acpProtocolVersion != 1 && b.acpProtocolVersion != 2) return fail(Error::UnsupportedAcpVersion);

  const auto runAt = findIndex<Run>(state, b.runId);
  if (!runAt) return fail(Error::UnknownRun);
  const Run& run = state.runs[*runAt];
  // The binding must name the run's current generation, and the run must be placed on the
  // binding's remote host and not be terminal; any failure here is ExecutionBindingMismatch.
  if (run.generation != b.runGeneration) return fail(Error::ExecutionBindingMismatch);
  if (run.computer.kind != ComputerKind::RemoteHost || run.computer.remoteHostId != b.executionHostId ||
      isTerminalRunState(run.state)) {
    return fail(Error::ExecutionBindingMismatch);
  }

  // The run needs a stored credential binding, and each dimension recorded there must equal the
  // execution binding's; one difference is enough for RuntimeCredentialBindingMismatch.
  if (!run.credentialBindingId) return fail(Error::MissingCredentialBinding);
  const auto bindingAt = findIndex<CredentialBinding>(state, *run.credentialBindingId);
  if (!bindingAt) return fail(Error::MissingCredentialBinding);
  const BindingDimensions& d = state.credentialBindings[*bindingAt].dimensions;
  if (d.runtimeSessionLinkId.value_or("") != b.runtimeSessionId || d.executionHostId != b.executionHostId ||
      d.agentDefinitionId != b.agentDefinitionId || d.agentDefinitionRevision != b.agentDefinitionRevision ||
      d.credentialProfileId != b.credentialProfileId || d.credentialProfileRevision != b.credentialProfileRevision ||
      d.accountIdentifier != b.providerAccountIdentifier) {
    return fail(Error::RuntimeCredentialBindingMismatch);
  }
  // The workspace policy is checked last, so the id, run and credential errors take precedence
  // over it.
  return checkWorkspacePolicy(context.defaultPolicy, b.workspaceAccess == WorkspaceAccess::Writable);
}

// Brings the run's slot to admitted or started for the bind; whether the
// slot still has to be marked started once the run works.
Result<bool> admitForBind(Scheduler& scheduler, std::string_view runId) {
  // A run with no scheduler slot cannot be bound.
  const SchedulerSlot* slot = scheduler.find(runId);
  if (slot == nullptr) return fail(Error::SchedulerRunMissing);
  // Queued is admitted and Admitted stays as it is; both answer true, so bind marks them started
  // after the launch. A Blocked slot is unblocked and answers false, Started answers false, and
  // Finished refuses the bind.
  switch (slot->state) {
    case SchedulerSlotState::Finished:
      return fail(Error::SchedulerRunTerminal);
    case SchedulerSlotState::Queued:
      if (auto admitted = scheduler.admitQueuedRun(runId); !admitted) return fail(admitted.error());
      return true;
    case SchedulerSlotState::Blocked:
      if (auto started = scheduler.unblockSlot(runId); !started) return fail(started.error());
      return false;
    case SchedulerSlotState::Admitted:
      return true;
    case SchedulerSlotState::Started:
      return false;
  }
  // Reached only for a slot state outside the listed enumerators.
  return false;
}

// The binding digest is stored both as the pool key digest and as the execution binding digest.
// There is no backend session id or capability snapshot yet, so buildRemoteSessionView answers
// RemoteExecutionNotAttached until attach records them.
RuntimeSession boundSessionOf(const ExecutionBinding& b, std::string_view digest, std::int64_t nowMs) {
  RuntimeSession session;
  session.id = b.runtimeSessionId;
  session.runId = b.runId;
  session.runGeneration = b.runGeneration;
  session.processInstanceId = b.processInstanceId;
  session.adapterKind = AdapterKind::Acp;
  session.backendId = b.backendId;
  session.poolKeyDigest = std::string(digest);
  session.negotiatedProtocolVersion = b.acpProtocolVersion;
  session.terminalMode = b.terminalMode;
  session.state = RuntimeSessionState::Running;
  session.createdAtMs = nowMs;
  session.updatedAtMs = nowMs;
  session.executionSourceId = b.executionSourceId;
  session.executionEpoch = b.executionEpoch;
  session.executionBindingDigest = std::string(digest);
  session.executionWorkspaceAccess = b.workspaceAccess;
  session.executionCursor = 0;
  return session;
}

// The run through starting to working around the creation of its bound
// session, as one change: a step that fails takes back the steps before it.
// The run as it then stands.
Result<Run> launchBoundRun(DurableState& state, const ExecutionBinding& binding, std::string_view digest,
                           std::int64_t nowMs) {
  return changeState(state, [&](StateChange&) -> Result<Run> {
    auto run = storedRemoteRun(state, binding.runId);
    if (!run) return fail(run.error());
    // Only a Queued or Admitted run passes through Starting first; a run already past those states
    // skips that step.
    if (run->state == RunState::Queued || run->state == RunState::Admitted) {
      auto moved = transitionRun(state, binding.runId, binding.runGeneration, RunState::Starting, nowMs,
                                 kLaunchIntentSummary);
      if (!moved) return fail(moved.error());
    }
    // The bound session is stored between the two run transitions, inside the same change.
    if (auto stored = setRuntimeSessionState(state, boundSessionOf(binding, digest, nowMs)); !stored) {
      return fail(stored.error());
    }
    // The run is read again because transitionRun rewrote it in state, which makes the earlier
    // copy stale.
    run = storedRemoteRun(state, binding.runId);
    if (!run) return fail(run.error());
    // A run that is already Working is returned without a second transition.
    if (run->state == RunState::Working) return run;
    return transitionRun(state, binding.runId, binding.runGeneration, RunState::Working, nowMs,
                         kLaunchCommittedSummary);
  });
}

}  // namespace

Result<Run> storedRemoteRun(const DurableState& state, std::string_view runId) {
  const auto at = findIndex<Run>(state, runId);
  if (!at) return fail(Error::UnknownRun);
  return state.runs[*at];
}

Result<RuntimeSession> storedRemoteSession(const DurableState& state, std::string_view id) {
  const auto at = findIndex<RuntimeSession>(state, id);
  if (!at) return fail(Error::RuntimeIntentMissing);
  return state.runtimeSessions[*at];
}

// The backend id is not used. A manifest is optional, but when one is present it needs a nonzero
// version, a tools list and a digest in hex form.
Result<void> checkCapabilitySnapshot(std::string_view, const CapabilitySnapshot& snapshot) {
  if (snapshot.orchestrationManifest) {
    const ManifestRef& manifest = *snapshot.orchestrationManifest;
    if (manifest.manifestVersion == 0 || !snapshot.tools || !isDigestHex(manifest.manifestDigest)) {
      return fail(Error::InvalidOrchestrationManifest);
    }
  }
  if (snapshot.protocolVersion != 1 && snapshot.protocolVersion != 2) return fail(Error::UnsupportedAcpVersion);
  return {};
}

Result<RuntimeSessionContext> buildRemoteSessionView(const AgentRuntimeContext& context,
                                                     const RuntimeSession& session) {
  // An unattached session has no remote view, so every gate reached through the view needs attach
  // first.
  if (!session.backendSessionId || !session.capabilitySnapshot) return fail(Error::RemoteExecutionNotAttached);
  if (session.negotiatedProtocolVersion != 1 && session.negotiatedProtocolVersion != 2) {
    return fail(Error::UnsupportedAcpVersion);
  }
  if (auto checked = checkCapabilitySnapshot(session.backendId, *session.capabilitySnapshot); !checked) {
    return fail(checked.error());
  }
  const bool readOnly = session.executionWorkspaceAccess == WorkspaceAccess::ReadOnly;
  // A read-only session only needs read permission, so a policy that denies write does not stop
  // it.
  if (auto allowed = checkWorkspacePolicy(context.defaultPolicy, !readOnly); !allowed) return fail(allowed.error());

  RuntimeSessionContext view;
  view.state = context.state;
  view.session = {session.runId, session.runGeneration, session.id, session.processInstanceId};
  view.backendId = session.backendId;
  view.backendSessionId = session.backendSessionId;
  view.launchDigest = session.poolKeyDigest;
  view.capabilitySnapshot = session.capabilitySnapshot;
  view.policyDigest = context.defaultPolicyDigest;
  // Write is granted only when the session is not read-only and the policy allows it.
  view.filesystemWrite = !readOnly && context.defaultPolicy.filesystemWrite;
  view.externalMutation = context.defaultPolicy.externalMutation;
  view.negotiatedProtocolVersion = session.negotiatedProtocolVersion;
  view.terminalMode = session.terminalMode;
  return view;
}

Result<RuntimeSession> findBoundSession(const DurableState& state, const RemoteSessionParams& params) {
  const auto at = findIndex<RuntimeSession>(state, params.runtimeSessionId);
  if (!at) return fail(Error::RuntimeIntentMissing);
  const RuntimeSession& session = state.runtimeSessions[*at];
  // The stored session must agree with every part of the presented identity, including the binding
  // digest.
  if (auto matched = matchBoundSession(session, params.identity()); !matched) return fail(matched.error());
  return session;
}

Result<RemoteBindResult> handleRemoteBind(AgentRuntimeContext& context, const ExecutionBinding& binding,
                                          std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  if (auto checked = checkBindingAgainstState(context, binding); !checked) return fail(checked.error());
  auto digest = remoteExecutionBindingDigest(binding);
  if (!digest) return fail(digest.error());

  const BoundSessionIdentity identity{binding.runId,           binding.runGeneration,   binding.runtimeSessionId,
                                      binding.processInstanceId, binding.executionSourceId, binding.executionEpoch,
                                      *digest};
  // A session stored under this id means a repeated bind. It must match the identity, digest
  // included, and it answers the stored run and session unchanged, without touching the scheduler.
  if (const auto at = findIndex<RuntimeSession>(state, binding.runtimeSessionId)) {
    const RuntimeSession& stored = state.runtimeSessions[*at];
    if (auto matched = matchBoundSession(stored, identity); !matched) return fail(matched.error());
    auto run = storedRemoteRun(state, binding.runId);
    if (!run) return fail(run.error());
    return RemoteBindResult{std::move(*run), stored, *stored.executionBindingDigest};
  }

  // The slot is admitted before the launch, so that a failed launch has a slot for
  // settleSchedulerSlot to bring back in line.
  auto markStarted = admitForBind(context.scheduler, binding.runId);
  if (!markStarted) return fail(markStarted.error());
  auto launched = launchBoundRun(state, binding, *digest, nowMs);
  if (!launched) {
    // The launch was taken back whole; the slot it was admitted to follows
    // the run as it stands.
    (void)settleSchedulerSlot(state, context.scheduler, binding.runId);
    return fail(launched.error());
  }
  // Only slots that were Queued or Admitted are marked started here; a slot that admitForBind
  // unblocked or found Started answered false.
  if (*markStarted) {
    if (auto started = context.scheduler.markSlotStarted(binding.runId); !started) return fail(started.error());
  }
  // The session is read back from state, so the caller sees the record as it was stored.
  auto session = storedRemoteSession(state, binding.runtimeSessionId);
  if (!session) return fail(session.error());
  return RemoteBindResult{std::move(*launched), std::move(*session), std::move(*digest)};
}

Result<RuntimeSession> handleRemoteAttach(AgentRuntimeContext& context, const RemoteAttachParams& params,
                                          std::int64_t) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  const RemoteSessionParams& p = params.session;
  // The presented identity is checked for form before any lookup, so a malformed request never
  // reaches the stored session.
  if (!allUuids({p.runId, p.runtimeSessionId, p.processInstanceId, p.executionSourceId, p.executionEpoch}) ||
      !isDigestHex(p.executionBindingDigest)) {
    return fail(Error::InvalidRemoteExecution);
  }
  if (auto safe = validateBackendSessionId(params.backendSessionId); !safe) return fail(safe.error());
  auto bound = findBoundSession(state, p);
  if (!bound) return fail(bound.error());
  const CapabilitySnapshot& snapshot = params.capabilitySnapshot;
  if (auto checked = checkCapabilitySnapshot(bound->backendId, snapshot); !checked) return fail(checked.error());
  // The snapshot must agree with the protocol version and terminal mode fixed at bind; otherwise
  // it is RemoteExecutionCapabilityMismatch.
  if (bound->negotiatedProtocolVersion != snapshot.protocolVersion || bound->terminalMode != snapshot.terminalMode) {
    return fail(Error::RemoteExecutionCapabilityMismatch);
  }

  // Only the backend session id and the snapshot change; every other field keeps its value from
  // bind.
  RuntimeSession next = std::move(*bound);
  next.backendSessionId = params.backendSessionId;
  next.capabilitySnapshot = snapshot;
  if (auto stored = setRuntimeSessionState(state, next); !stored) return fail(stored.error());
  // The session is read again after the write, so the answer reflects the stored record.
  return storedRemoteSession(state, p.runtimeSessionId);
}

Result<RuntimeSession> handleRemoteClose(AgentRuntimeContext& context, const RemoteSessionParams& params,
                                         std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  DurableState& state = *context.state;
  auto bound = findBoundSession(state, params);
  if (!bound) return fail(bound.error());
  // A closed session is answered before the run is checked, so a repeated close succeeds whatever
  // the run's state.
  if (bound->state == RuntimeSessionState::Closed) return std::move(*bound);

  auto run = storedRemoteRun(state, params.runId);
  if (!run) return fail(run.error());
  // Closing is refused while the run is not terminal.
  if (!isTerminalRunState(run->state)) return fail(Error::RunNotTerminal);
  // The view needs an attached session, so a session that was never attached fails here with
  // RemoteExecutionNotAttached.
  auto view = buildRemoteSessionView(context, *bound);
  if (!view) return fail(view.error());
  auto published = publishClientSessionState(*view, RuntimeSessionState::Closing, false, false, nowMs);
  if (!published) return fail(published.error());
  return storedRemoteSession(state, params.runtimeSessionId);
}

}  // namespace orvex::divida
