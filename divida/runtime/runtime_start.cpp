/*
 * Starts and closes ACP agent runtimes for runs. A start goes through checkStart, which needs no
 * process and answers a repeat start from the live pool entry, then buildLaunchRequest, then a
 * process from the pool via rebindPooledProcess, then driveStart for the handshake, agent session
 * and first prompt. If driving fails once a process is held, failStartup ends the process, marks
 * its sessions and the run lost and removes the pool entry. A close checks the request and passes
 * the live entry to closeOrParkPoolEntry, which either closes the session and releases the entry,
 * or closes only the agent session and parks the entry idle for reuse under a count limit. Both
 * start and close report the runtime session record as the durable state holds it afterwards.
 */
#include "common/text_checks.h"
#include "divida/runtime/runtime_start.h"

#include <algorithm>
#include <span>
#include <utility>

#include "divida/base/ids.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/backend_probe.h"
#include "divida/runtime/child_run.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Summary given to the run's transition to Lost when a start fails after a process was obtained.
inline constexpr std::string_view kStartupFailedSummary = "ACP startup failed";

// True only when validateCanonicalId succeeds; its error is dropped, callers map the refusal to
// their own error.
bool isCanonical(std::string_view id) { return validateCanonicalId(id).has_value(); }


// The working directory must be absolute: non-empty, starting with '/', at most kMaxCwdBytes and
// free of NUL bytes; "work/x" is refused.
bool validCwd(std::string_view cwd) {
  return !cwd.empty() && cwd.size() <= kMaxCwdBytes && cwd.front() == '/' && !hasNul(cwd);
}

// The first prompt must be non-empty, at most kMaxInitialPromptBytes and free of NUL bytes.
bool validPrompt(std::string_view prompt) {
  return !prompt.empty() && prompt.size() <= kMaxInitialPromptBytes && !hasNul(prompt);
}

// Text put into the workspace conversation key; any access other than ReadOnly maps to "writable".
std::string_view accessText(WorkspaceAccess access) {
  return access == WorkspaceAccess::ReadOnly ? "read_only" : "writable";
}


// Returns a copy of the stored record; a missing record is reported as RuntimeIntentMissing.
Result<RuntimeSession> storedSession(const DurableState& state, std::string_view id) {
  const RuntimeSession* session = findRecord<RuntimeSession>(state, id);
  if (session == nullptr) return fail(Error::RuntimeIntentMissing);
  return *session;
}

// A process was obtained but the agent could not be brought to its first
// prompt: nothing of it may linger, and the run cannot go on.
Error failStartup(AgentRuntimeContext& context, AgentPool& pool, AgentPoolEntry& entry, const AcpStartRequest& request,
                  Error error, std::int64_t nowMs) {
  // Cleanup results are ignored so the caller always sees the error that ended driving; the
  // process is ended, every session of its process instance is marked lost, the run goes to Lost
  // and its scheduler slot is settled before the entry leaves the pool.
  if (entry.client) (void)terminateProcessClient(*entry.client);
  DurableState& state = *context.state;
  (void)loseRuntimeSessionsOfProcess(state, request.processInstanceId, nowMs);
  (void)transitionRun(state, request.runId, request.runGeneration, RunState::Lost, nowMs, kStartupFailedSummary);
  // The lost run gives its scheduler place back.
  (void)settleSchedulerSlot(state, context.scheduler, request.runId);
  removePoolEntry(pool, entry);
  return error;
}

// Steps that need no process: the parameters, the run, its credential
// binding, the workspace access and what the pool already serves. A repeat
// of a start that a live entry serves is answered here.
struct StartChecks {
  // Both point into the durable state and stay valid only while that state is not modified.
  const Run* run = nullptr;
  const CredentialBinding* binding = nullptr;
  // Copy of the default policy, narrowed to what the request's workspace access allows.
  DefaultPolicyProfile policy;
  // Set when a live pool entry already serves this runtime session; startAcpRuntime returns it
  // without launching anything.
  std::optional<RuntimeSession> repeated;
};

Result<StartChecks> checkStart(AgentRuntimeContext& context, const AcpStartRequest& request) {
  // Parameters are checked before any state is read; a run generation of 0 is refused.
  if (!isCanonical(request.runId) || !isCanonical(request.runtimeSessionId) ||
      !isCanonical(request.processInstanceId) || request.runGeneration == 0 || !validCwd(request.cwd) ||
      !validPrompt(request.initialPrompt)) {
    return fail(Error::InvalidAcpStart);
  }
  // Only protocol versions 1 and 2 are accepted.
  if (request.acpProtocolVersion != 1 && request.acpProtocolVersion != 2) return fail(Error::UnsupportedAcpVersion);
  // Requests carrying an orchestration tool server are refused, matching driveStart, which never
  // offers one.
  if (request.orchestrationMcpPresent) return fail(Error::InvalidAcpStart);
  if (request.resumeBackendSessionId) {
    if (auto safe = validateBackendSessionId(*request.resumeBackendSessionId); !safe) return fail(safe.error());
  }

  const DurableState& state = *context.state;
  StartChecks checks;
  checks.run = findRecord<Run>(state, request.runId);
  if (checks.run == nullptr) return fail(Error::UnknownRun);
  // The run must exist with the requested generation and not be terminal.
  if (checks.run->generation != request.runGeneration) return fail(Error::StaleRunGeneration);
  if (isTerminalRunState(checks.run->state)) return fail(Error::RunAlreadyTerminal);

  if (!checks.run->credentialBindingId) return fail(Error::MissingCredentialBinding);
  checks.binding = findRecord<CredentialBinding>(state, *checks.run->credentialBindingId);
  if (checks.binding == nullptr) return fail(Error::MissingCredentialBinding);
  // The binding must be linked to exactly this runtime session id; a different link is a mismatch.
  if (checks.binding->dimensions.runtimeSessionLinkId.value_or("") != request.runtimeSessionId) {
    return fail(Error::RuntimeCredentialBindingMismatch);
  }

  const bool writable = request.workspaceAccess == WorkspaceAccess::Writable;
  checks.policy = context.defaultPolicy;
  // Reading is needed for any start and writing only for a writable one; a read-only start clears
  // write in the copied policy, so the launched agent gets none even when the default allows it.
  if (!checks.policy.filesystemRead) return fail(Error::RuntimeWorkspaceReadDenied);
  if (writable && !checks.policy.filesystemWrite) return fail(Error::RuntimeWorkspaceWriteDenied);
  if (!writable) checks.policy.filesystemWrite = false;

  if (!context.agentPool) return fail(Error::AcpRuntimeUnavailable);
  // A live entry means a repeat start: it must match run, generation and writability, else
  // conflict. Without a live entry, an already stored record is refused as unavailable, so a
  // session id whose process is gone cannot be started again.
  if (AgentPoolEntry* live = findLivePoolEntry(*context.agentPool, request.runtimeSessionId); live != nullptr) {
    const RuntimeSession* session = findRecord<RuntimeSession>(state, request.runtimeSessionId);
    if (session == nullptr) return fail(Error::RuntimeIntentMissing);
    if (session->runId != request.runId || session->runGeneration != request.runGeneration ||
        live->writable != writable) {
      return fail(Error::RuntimeSessionConflict);
    }
    checks.repeated = *session;
    return checks;
  }
  if (findRecord<RuntimeSession>(state, request.runtimeSessionId) != nullptr) {
    return fail(Error::RuntimeSessionUnavailable);
  }
  return checks;
}

// The process side of a start: environment, probe, keys and the launch
// request the pool takes.
Result<LaunchRequest> buildLaunchRequest(AgentRuntimeContext& context, const AcpStartRequest& request,
                                         const StartChecks& checks) {
  // Both an executable and a backend must be configured, and the executable must be on the default
  // policy's allow list.
  if (!context.acpExecutable || !context.acpBackend) return fail(Error::AcpRuntimeUnavailable);
  const std::string& executable = *context.acpExecutable;
  const std::string& backendId = *context.acpBackend;
  if (!allowListContains(context.defaultPolicy, executable)) return fail(Error::RuntimeExecutableDenied);

  // An absent environment becomes an empty span, so buildChildEnvironment always gets one.
  const std::span<const EnvironmentEntry> requested = request.environment
                                                          ? std::span<const EnvironmentEntry>(*request.environment)
                                                          : std::span<const EnvironmentEntry>();
  auto environment = buildChildEnvironment(context.environment, requested, backendId);
  if (!environment) return fail(environment.error());

  const BindingDimensions& dimensions = checks.binding->dimensions;
  LaunchRequest launch;
  // The Kiro backend is probed first with the binding's account, and a negative verdict makes the
  // runtime unavailable; any other backend runs the executable with no arguments.
  if (backendId == kKiroBackendId) {
    PosixChildRunner runner(*context.io);
    std::optional<std::string_view> account;
    if (dimensions.accountIdentifier) account = *dimensions.accountIdentifier;
    auto probe = probeKiroCli(runner, executable, *environment, account);
    if (!probe) return fail(probe.error());
    if (!probe->verdict) return fail(Error::AcpRuntimeUnavailable);
    auto argv = buildAcpArgv(executable);
    if (!argv) return fail(argv.error());
    launch.argv = std::move(*argv);
  } else {
    launch.argv = {executable};
  }

  // Built from the access text plus the binding's room and thread.
  auto conversation =
      workspaceConversationKey(accessText(request.workspaceAccess), dimensions.roomId, dimensions.threadId);
  if (!conversation) return fail(conversation.error());

  std::string executableKey;
  // When a reuse key can be derived from argv[0] and the cwd, it is marked verified; otherwise a
  // digest that includes the process instance id is used and marked unverified.
  if (auto key = executableReuseKey(*context.io, launch.argv[0], request.cwd); key) {
    executableKey = std::move(*key);
    launch.reuseKeyVerified = true;
  } else {
    executableKey = digestUnverifiedExecutable(executable, request.processInstanceId);
    launch.reuseKeyVerified = false;
  }

  launch.cwd = request.cwd;
  launch.environment = environment->assignments();
  launch.cancellationConfirmationTimeoutMs = context.cancellationConfirmationTimeoutMs;
  LaunchIdentity& identity = launch.identity;
  identity.executionHostId = dimensions.executionHostId;
  identity.backendId = backendId;
  identity.executableKey = std::move(executableKey);
  // The narrowing keeps the value because only 1 and 2 pass checkStart.
  identity.acpProtocolVersion = static_cast<std::uint8_t>(request.acpProtocolVersion);
  identity.agentDefinitionId = dimensions.agentDefinitionId;
  identity.agentDefinitionRevision = dimensions.agentDefinitionRevision;
  identity.credentialProfileId = dimensions.credentialProfileId;
  identity.credentialProfileRevision = dimensions.credentialProfileRevision;
  identity.accountIdentifier = dimensions.accountIdentifier;
  identity.policyDigest = context.defaultPolicyDigest;
  identity.workspaceConversationKey = std::move(*conversation);
  identity.featureSet = std::string(kAcpFeatureSet);
  // No sandbox, one session per process, and content-keyed prompts only for the Kiro backend.
  launch.sandboxRequest.reset();
  launch.multipleSessions = false;
  launch.contentKeyedPrompt = backendId == kKiroBackendId;
  launch.taskId = checks.run->taskId;
  // Ties the entry to the run, its generation, the runtime session and the process instance; later
  // code looks the run and record up through these.
  launch.session = {request.runId, request.runGeneration, request.runtimeSessionId, request.processInstanceId};
  launch.backendId = backendId;
  launch.executableVersion = std::string(kUnreportedExecutableVersion);
  launch.policyDigest = context.defaultPolicyDigest;
  launch.policy = checks.policy;
  launch.terminalMode = TerminalMode::AgentReported;
  // A repeat start compares this flag with its own request.
  launch.writable = request.workspaceAccess == WorkspaceAccess::Writable;
  return launch;
}

// Handshake, agent session and first prompt on the entry the pool gave.
Result<void> driveStart(AgentRuntimeContext& context, AgentPoolEntry& entry, const AcpStartRequest& request, bool reused,
                        std::int64_t nowMs) {
  DurableState& state = *context.state;
  Scheduler& scheduler = context.scheduler;
  // A reused entry skips the handshake but must already hold a capability snapshot; a fresh one is
  // initialized with the requested version.
  if (reused) {
    if (!entry.capabilitySnapshot) return fail(Error::AcpRuntimeUnavailable);
  } else if (auto initialized = initializeAgent(entry, state, static_cast<std::uint8_t>(request.acpProtocolVersion));
             !initialized) {
    return fail(initialized.error());
  }
  // The negotiated version must equal the request's; asking for 2 and settling on 1 is a mismatch.
  if (!entry.negotiatedProtocolVersion || *entry.negotiatedProtocolVersion != request.acpProtocolVersion) {
    return fail(Error::ProtocolVersionMismatch);
  }
  // No orchestration tool server is offered to agents the daemon starts.
  const std::optional<OrchestrationMcpConfig> noMcp;
  // A resume id restores that backend session; otherwise a new agent session is opened.
  auto opened = request.resumeBackendSessionId
                    ? restoreAgentSession(entry, state, scheduler, *request.resumeBackendSessionId, request.cwd,
                                          noMcp, nowMs)
                    : openAgentSession(entry, state, scheduler, request.cwd, noMcp, std::nullopt, nowMs);
  // The open failure is passed up as it is, so failStartup sees its error.
  if (!opened) return opened;
  if (auto prompted = promptAgentSession(entry, state, scheduler, request.initialPrompt, nowMs); !prompted) {
    return fail(prompted.error());
  }
  return {};
}

// Counts pool slots holding an entry that isIdleReusable judges reusable.
std::size_t idleReusableCount(const AgentPool& pool) {
  return static_cast<std::size_t>(std::ranges::count_if(
      pool.slots, [](const AgentPoolSlot& slot) { return slot.entry != nullptr && isIdleReusable(*slot.entry); }));
}

// The checks before a reusable entry may be put idle; the first failure.
Result<void> prepareIdle(AgentPoolEntry& entry, const DurableState& state) {
  // Checks in order: the run exists, matches the entry's generation and succeeded; any open prompt
  // finished; the entry bound, initialized, not prompting or in delegation, with a live client;
  // then both the stored record and the client's own session must be Idle.
  const Run* run = findRecord<Run>(state, entry.session.runId);
  if (run == nullptr) return fail(Error::UnknownRun);
  if (run->generation != entry.session.runGeneration || run->state != RunState::Succeeded) {
    return fail(Error::RuntimeNotReusable);
  }
  if (auto awaited = awaitOpenPrompt(entry); !awaited) return awaited;
  if (!entry.boundBackendSessionId || !entry.initialized || entry.promptInFlight || entry.delegationParked ||
      entry.delegationUnparking || !entry.client || entry.client->lost) {
    return fail(Error::RuntimeNotReusable);
  }
  const RuntimeSession* session = findRecord<RuntimeSession>(state, entry.session.runtimeSessionId);
  if (session == nullptr) return fail(Error::RuntimeIntentMissing);
  if (session->state != RuntimeSessionState::Idle) return fail(Error::RuntimeNotReusable);
  auto clientState = clientSessionState(*entry.client, *entry.boundBackendSessionId);
  if (!clientState) return fail(clientState.error());
  if (*clientState != RuntimeSessionState::Idle) return fail(Error::RuntimeNotReusable);
  return {};
}

}  // namespace

// A null state or io makes the runtime unavailable before any check.
Result<RuntimeSession> startAcpRuntime(AgentRuntimeContext& context, const AcpStartRequest& request, std::int64_t nowMs) {
  if (context.state == nullptr || context.io == nullptr) return fail(Error::AcpRuntimeUnavailable);
  auto checks = checkStart(context, request);
  if (!checks) return fail(checks.error());
  // A repeat start returns the stored record without launching or driving anything.
  if (checks->repeated) return std::move(*checks->repeated);

  auto launch = buildLaunchRequest(context, request, *checks);
  if (!launch) return fail(launch.error());

  AgentPool& pool = *context.agentPool;
  // The pool either rebinds an idle entry, reported as reused, or starts a new process.
  auto obtained = rebindPooledProcess(pool, *context.io, *context.state, context.scheduler, *launch, nowMs);
  if (!obtained) return fail(obtained.error());
  AgentPoolEntry& entry = *obtained->entry;
  // Only failures after a process is obtained go through failStartup; earlier refusals leave
  // nothing to clean up.
  if (auto driven = driveStart(context, entry, request, obtained->reused, nowMs); !driven) {
    return fail(failStartup(context, pool, entry, request, driven.error(), nowMs));
  }
  return storedSession(*context.state, request.runtimeSessionId);
}

// Needs a client whose capabilities include close.
bool agentClosesSessions(const AgentPoolEntry& entry) { return entry.client && entry.client->capabilities.close; }

namespace {
bool runSucceeded(const AgentPoolEntry& entry, const DurableState& state) {
  const Run* run = findRecord<Run>(state, entry.session.runId);
  // Succeeded only when the run exists, matches the entry's generation and is in state Succeeded.
  return run != nullptr && run->generation == entry.session.runGeneration && run->state == RunState::Succeeded;
}
}  // namespace

Result<RuntimeSession> closeAcpRuntime(AgentRuntimeContext& context, const AcpCloseRequest& request, std::int64_t nowMs) {
  // Ids and a non-zero generation are checked before the state is read.
  if (!isCanonical(request.runId) || !isCanonical(request.runtimeSessionId) || request.runGeneration == 0) {
    return fail(Error::InvalidAcpClose);
  }
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  const DurableState& state = *context.state;
  const RuntimeSession* session = findRecord<RuntimeSession>(state, request.runtimeSessionId);
  if (session == nullptr) return fail(Error::RuntimeIntentMissing);
  if (session->runId != request.runId || session->runGeneration != request.runGeneration) {
    return fail(Error::RuntimeSessionConflict);
  }
  // A session already Closed is returned as stored, so repeating a close succeeds without touching
  // the pool.
  if (session->state == RuntimeSessionState::Closed) return *session;

  const Run* run = findRecord<Run>(state, request.runId);
  if (run == nullptr) return fail(Error::UnknownRun);
  // Only a terminal run's session may be closed.
  if (!isTerminalRunState(run->state)) return fail(Error::RunNotTerminal);

  if (!context.agentPool) return fail(Error::AcpRuntimeUnavailable);
  AgentPoolEntry* entry = findLivePoolEntry(*context.agentPool, request.runtimeSessionId);
  // A session with no live pool entry cannot be closed here.
  if (entry == nullptr) return fail(Error::RuntimeSessionUnavailable);
  if (auto closed = closeOrParkPoolEntry(*context.agentPool, *entry, *context.state, context.scheduler, nowMs);
      !closed) {
    return fail(closed.error());
  }
  return storedSession(state, request.runtimeSessionId);
}

Result<void> closeOrParkPoolEntry(AgentPool& pool, AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                  std::int64_t nowMs) {
  // Only an entry the pool holds is acted on; expired idle entries are dropped first, before the
  // idle count below is taken.
  if (!findPoolSlot(pool, entry)) return fail(Error::RuntimeOwnerNotOwned);
  expireIdlePoolEntries(pool, nowMs);

  // An agent that cannot close one session is closed by ending its
  // process, so it is never kept for another run. Nor is the agent of a run
  // that did not succeed: between turns its session still closes cleanly,
  // and the process is released (mid-turn it is released unclosed below).
  const bool endedBetweenTurns = !runSucceeded(entry, state) && !entry.promptInFlight;
  // Three cases close the session and release the entry: an entry not marked reusable, an agent
  // without session/close, and an unsucceeded run between turns. A succeeded run goes on to be
  // parked; an unsucceeded one mid-turn also goes on, and prepareIdle then releases it unclosed.
  if (!entry.reusable || !agentClosesSessions(entry) || endedBetweenTurns) {
    auto closed = closeRuntimeSession(entry, state, scheduler, nowMs);
    removePoolEntry(pool, entry);
    return closed;
  }

  // A failed idle check releases the entry without closing its session.
  if (auto ready = prepareIdle(entry, state); !ready) {
    removePoolEntry(pool, entry);
    return ready;
  }
  // From here a failure may leave the agent mid-close: end it before the
  // entry is released.
  auto closed = closeRuntimeSession(entry, state, scheduler, nowMs);
  // The client's session entry is dropped only once the close succeeded.
  if (closed) closed = dropClosedClientSession(*entry.client, *entry.boundBackendSessionId);
  if (!closed) {
    if (entry.client) (void)terminateProcessClient(*entry.client);
    removePoolEntry(pool, entry);
    return closed;
  }

  // The parked entry keeps no backend session and is stamped idle now, for expiry.
  entry.boundBackendSessionId.reset();
  entry.idleSinceMs = nowMs;
  entry.idle = true;

  // Evicts until the idle count is back within kMaxIdleReusableEntries; when nothing can be
  // evicted, this entry is released instead and the owner limit is reported.
  while (idleReusableCount(pool) > kMaxIdleReusableEntries) {
    if (!evictIdlePoolEntry(pool, &entry)) {
      removePoolEntry(pool, entry);
      return fail(Error::AcpRuntimeOwnerLimit);
    }
  }
  return {};
}

Result<void> closeRuntimeSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::int64_t nowMs) {
  const Run* run = findRecord<Run>(state, entry.session.runId);
  if (run == nullptr) return fail(Error::UnknownRun);
  // Identity is checked against the stored run; any difference is reported as a stale generation.
  if (compareRunIdentity(entry.session.runId, entry.session.runGeneration, run->id, run->generation) !=
      IdentityDifference::None) {
    return fail(Error::StaleRunGeneration);
  }
  if (!isTerminalRunState(run->state)) return fail(Error::RunNotTerminal);

  // Waits for any open prompt before a bound backend session is required.
  if (auto awaited = awaitOpenPrompt(entry); !awaited) return awaited;
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  const RuntimeSession* session = findRecord<RuntimeSession>(state, entry.session.runtimeSessionId);
  if (session == nullptr) return fail(Error::RuntimeIntentMissing);
  // Closing is published only for a session not yet Closed, because the step rules allow no move
  // out of Closed.
  if (session->state != RuntimeSessionState::Closed) {
    auto closing =
        publishClientSessionState(runtimeSessionContextOf(entry, state), RuntimeSessionState::Closing, false, false, nowMs);
    if (!closing) return fail(closing.error());
  }
  if (!entry.client) return fail(Error::ProcessLost);

  if (!agentClosesSessions(entry)) {
    // Most agents offer no session/close: the session ends with the process.
    // Its loss is not the run's: the session is published closed.
    auto closed =
        publishClientSessionState(runtimeSessionContextOf(entry, state), RuntimeSessionState::Closed, false, false, nowMs);
    (void)terminateProcessClient(*entry.client);
    if (!closed) return fail(closed.error());
    return {};
  }

  auto sent = sendSessionClose(*entry.client, *entry.boundBackendSessionId);
  // If the close cannot be sent, the process is recorded lost and the run's scheduler slot
  // settled.
  if (!sent) {
    (void)recordProcessLost(runtimeSessionContextOf(entry, state), nowMs);
    (void)settleSchedulerSlot(state, scheduler, entry.session.runId);
    return fail(sent.error());
  }
  // A failed reply also ends the process before recording it lost.
  if (auto reply = awaitAcpResult(entry, *sent); !reply) {
    (void)terminateProcessClient(*entry.client);
    (void)recordProcessLost(runtimeSessionContextOf(entry, state), nowMs);
    (void)settleSchedulerSlot(state, scheduler, entry.session.runId);
    return fail(reply.error());
  }
  auto closed =
      publishClientSessionState(runtimeSessionContextOf(entry, state), RuntimeSessionState::Closed, false, false, nowMs);
  if (!closed) return fail(closed.error());
  return {};
}

Result<RuntimeSessionState> clientSessionState(const ProcessClient& client, std::string_view backendSessionId) {
  // The owner is checked before the session list is searched; an unknown backend id is
  // UnknownSession.
  if (auto owner = checkProcessOwner(client); !owner) return fail(owner.error());
  const auto at = findClientSession(client.sessions, backendSessionId);
  if (!at) return fail(Error::UnknownSession);
  return client.sessions[*at].state;
}

Result<void> dropClosedClientSession(ProcessClient& client, std::string_view backendSessionId) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  const auto at = findClientSession(client.sessions, backendSessionId);
  if (!at) return fail(Error::UnknownSession);
  const ClientSession& session = client.sessions[*at];
  // Only a fully settled Closed session may be dropped: no close flag, open prompt or pending
  // observations, no pending request for it and no unanswered permission request.
  if (session.state != RuntimeSessionState::Closed || session.closeFlag || session.openPrompt ||
      !session.observations.empty()) {
    return fail(Error::SessionResetIncomplete);
  }
  for (const auto& request : client.pendingRequests) {
    if (request.session == backendSessionId) return fail(Error::SessionResetIncomplete);
  }
  for (const auto& record : client.permissionRequests) {
    if (record.backendSessionId == backendSessionId && !record.answered) return fail(Error::SessionResetIncomplete);
  }
  // Once every request is answered, its permission records are erased before the session entry
  // itself.
  std::erase_if(client.permissionRequests,
                [&](const PermissionRequestRecord& record) { return record.backendSessionId == backendSessionId; });
  client.sessions.erase(client.sessions.begin() + static_cast<std::ptrdiff_t>(*at));
  return {};
}

}  // namespace orvex::divida
