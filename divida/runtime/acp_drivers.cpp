/*
 * Drives one pooled ACP agent process from the daemon's side and mirrors each step into the
 * durable state. initializeAgent must come first: it sends initialize, keeps the agent's
 * capabilities and publishes the runtime session as Starting. Opening or restoring a backend
 * session then needs no session already bound, and it sets boundBackendSessionId.
 * promptAgentSession needs that bound id and records promptRequestId and promptInFlight, which
 * awaitOpenPrompt later clears. Every request goes out on the entry's ProcessClient and waits for
 * its reply through awaitAcpResult, and each bound session ends by pumping queued observations and
 * settling the run's scheduler slot.
 */
#include "divida/runtime/acp_drivers.h"

#include <string>
#include <utility>

#include "divida/runs/run_scheduling.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/observation_pump.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// Publishes the entry's runtime session with both flags false; callers here use only its success
// or error, never the bool.
Result<bool> publish(const AgentPoolEntry& entry, DurableState& state, RuntimeSessionState next, std::int64_t nowMs) {
  return publishClientSessionState(runtimeSessionContextOf(entry, state), next, false, false, nowMs);
}

// The scheduler slot of the entry's run follows the run's state; a run
// without a slot has nothing to settle.
Result<void> admitEntryRun(const AgentPoolEntry& entry, const DurableState& state, Scheduler& scheduler) {
  return settleSchedulerSlot(state, scheduler, entry.session.runId);
}

// The version recorded at initialize, or the capabilities' version before it; initializeAgent sets
// both from the same reply, so they agree afterwards.
std::uint8_t negotiatedVersion(const AgentPoolEntry& entry) {
  return entry.negotiatedProtocolVersion.value_or(entry.agentCapabilities.protocolVersion);
}

// Steps after the session is known to the agent: bound, published ready,
// what the agent queued meanwhile applied, and the run's slot settled. A
// failure leaves the entry unbound again.
Result<void> bindOpenedSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::string sessionId,
                               std::int64_t nowMs) {
  entry.boundBackendSessionId = std::move(sessionId);
  // The steps run in order and stop at the first failure, so the slot is settled only after ready
  // was published and the queued observations were applied.
  auto finish = [&]() -> Result<void> {
    if (auto ready = publish(entry, state, RuntimeSessionState::Ready, nowMs); !ready) return fail(ready.error());
    if (auto pumped = pumpProcessClient(entry, state, scheduler, nowMs); !pumped) return fail(pumped.error());
    return admitEntryRun(entry, state, scheduler);
  };
  auto finished = finish();
  if (!finished) entry.boundBackendSessionId.reset();
  return finished;
}

}  // namespace

// Fails with ProcessLost when the entry has no client. The reply is taken out of the pending set
// even when it carries an error member, which becomes AcpRequestRejected, so a caller only ever
// holds successful results.
Result<json::Value> awaitAcpResult(AgentPoolEntry& entry, std::int64_t requestId) {
  if (!entry.client) return fail(Error::ProcessLost);
  if (auto answered = awaitAcpResponse(*entry.client, requestId); !answered) return fail(answered.error());
  auto reply = takePendingReply(*entry.client, requestId);
  if (!reply) return reply;
  if (readErrorMember(*reply) != nullptr) return fail(Error::AcpRequestRejected);
  return reply;
}

// With no prompt in flight it returns at once. The in-flight flags are cleared only once the reply
// has been taken, a rejected reply included; if waiting or taking fails they stay set.
Result<void> awaitOpenPrompt(AgentPoolEntry& entry) {
  if (!entry.promptInFlight) return {};
  if (!entry.client) return fail(Error::ProcessLost);
  if (auto answered = awaitAcpResponse(*entry.client, entry.promptRequestId); !answered) {
    return fail(answered.error());
  }
  auto reply = takePendingReply(*entry.client, entry.promptRequestId);
  if (!reply) return fail(reply.error());
  entry.promptRequestId = 0;
  entry.promptInFlight = false;
  if (readErrorMember(*reply) != nullptr) return fail(Error::AcpRequestRejected);
  return {};
}

// supportsResume is true when the agent offers either load or resume (loadSession false, resume
// true gives true). The credential scope is always Process, and the Kiro extensions are always
// off.
CapabilitySnapshot agentCapabilitySnapshot(std::string_view executableVersion, TerminalMode terminalMode,
                                           const AgentCapabilities& caps) {
  CapabilitySnapshot snapshot;
  snapshot.executableVersion = std::string(executableVersion);
  snapshot.protocolVersion = caps.protocolVersion;
  snapshot.sessions = caps.sessions;
  snapshot.supportsResume = caps.loadSession || caps.resume;
  snapshot.supportsClose = caps.close;
  // The daemon reads every structured kind an agent may stream.
  snapshot.structuredMessages = true;
  snapshot.plans = true;
  snapshot.tools = true;
  snapshot.permissions = true;
  snapshot.usage = true;
  snapshot.cancellation = true;
  snapshot.terminalMode = terminalMode;
  snapshot.credentialScope = CredentialScope::Process;
  snapshot.multiplexing = caps.multiplexing;
  snapshot.kiroExtensions = false;
  return snapshot;
}

// The requested version goes out in the initialize request; the negotiated version is read back
// from the capabilities that the client parsed from the reply.
Result<CapabilitySnapshot> initializeAgent(AgentPoolEntry& entry, DurableState& state, std::uint8_t protocolVersion) {
  if (!entry.client) return fail(Error::ProcessLost);
  ProcessClient& client = *entry.client;
  auto sent = acpInitialize(client, protocolVersion);
  if (!sent) return fail(sent.error());
  if (auto reply = awaitAcpResult(entry, *sent); !reply) return fail(reply.error());

  const AgentCapabilities& caps = client.capabilities;
  if (!caps.initialized) return fail(Error::AcpInitializeFailed);
  // An agent that lists auth methods is refused, since no authentication step follows.
  if (caps.authMethods) return fail(Error::AcpAuthenticationRequired);

  entry.agentCapabilities = caps;
  entry.initialized = true;
  entry.negotiatedProtocolVersion = caps.protocolVersion;
  entry.capabilitySnapshot = agentCapabilitySnapshot(entry.executableVersion, entry.terminalMode, caps);

  // The runtime session record must already exist. Starting is stamped with that record's own last
  // update time, because this function takes no clock.
  const auto at = findIndex<RuntimeSession>(state, entry.session.runtimeSessionId);
  if (!at) return fail(Error::RuntimeIntentMissing);
  const std::int64_t recordTime = state.runtimeSessions[*at].updatedAtMs;
  if (auto published = publish(entry, state, RuntimeSessionState::Starting, recordTime); !published) {
    return fail(published.error());
  }
  return *entry.capabilitySnapshot;
}

// Checks run in this order: not already bound, initialized, an MCP config only when the snapshot
// carries an orchestration manifest, then a live client. Starting is published before session/new
// is sent.
Result<void> openAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::string_view cwd,
                              const std::optional<OrchestrationMcpConfig>& mcp,
                              std::optional<std::string_view> replacedBackendSessionId, std::int64_t nowMs) {
  if (entry.boundBackendSessionId) return fail(Error::SessionAlreadyBound);
  if (!entry.initialized) return fail(Error::RuntimeNotInitialized);
  if (mcp && !(entry.capabilitySnapshot && entry.capabilitySnapshot->orchestrationManifest)) {
    return fail(Error::OrchestrationManifestNotNegotiated);
  }
  if (!entry.client) return fail(Error::ProcessLost);

  if (auto starting = publish(entry, state, RuntimeSessionState::Starting, nowMs); !starting) {
    return fail(starting.error());
  }
  auto sent = acpSessionNew(*entry.client, negotiatedVersion(entry), cwd, mcp);
  if (!sent) return fail(sent.error());
  auto reply = awaitAcpResult(entry, *sent);
  if (!reply) return fail(reply.error());

  // A read error, an absent id and an invalid id each fail before binding; the Starting state
  // published above stays as it is.
  auto id = readSessionIdFromResult(*reply);
  if (!id) return fail(id.error());
  if (!*id) return fail(Error::SessionIdMissing);
  if (auto valid = validateBackendSessionId(**id); !valid) return valid;
  std::string sessionId(**id);

  // An agent that hands back the id of the session whose history was just
  // discarded would mix that history into the new session.
  if (replacedBackendSessionId && *replacedBackendSessionId == sessionId) {
    (void)terminateProcessClient(*entry.client);
    return fail(Error::ReplaySessionIdentityReused);
  }
  return bindOpenedSession(entry, state, scheduler, std::move(sessionId), nowMs);
}

// Two paths. A version 1 agent that can load but not resume has its old session loaded, the replay
// discarded and a fresh session opened; any other agent resumes the same backend id.
Result<void> restoreAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                 std::string_view backendSessionId, std::string_view cwd,
                                 const std::optional<OrchestrationMcpConfig>& mcp, std::int64_t nowMs) {
  if (entry.boundBackendSessionId) return fail(Error::SessionAlreadyBound);
  if (auto valid = validateBackendSessionId(backendSessionId); !valid) return valid;
  if (!entry.initialized) return fail(Error::RuntimeNotInitialized);
  if (!entry.client) return fail(Error::ProcessLost);
  ProcessClient& client = *entry.client;
  const AgentCapabilities& caps = entry.agentCapabilities;

  if (negotiatedVersion(entry) == 1 && caps.loadSession && !caps.resume) {
    // Load replays the whole history; it is discarded and a fresh session
    // opened in its place.
    if (auto registered = registerClientSession(client, backendSessionId, RuntimeSessionState::Starting); !registered) {
      // A registration failure returns before anything is published.
      return registered;
    }
    if (auto starting = publish(entry, state, RuntimeSessionState::Starting, nowMs); !starting) {
      return fail(starting.error());
    }
    // The old id is passed on as the replaced one, so a fresh session that reuses it is refused
    // and its process terminated.
    auto loaded = [&]() -> Result<void> {
      auto sent = acpSessionLoad(client, backendSessionId, cwd);
      if (!sent) return fail(sent.error());
      if (auto reply = awaitAcpResult(entry, *sent); !reply) return fail(reply.error());
      if (auto ended = endReplayQuarantine(client, backendSessionId); !ended) return ended;
      return openAgentSession(entry, state, scheduler, cwd, mcp, backendSessionId, nowMs);
    }();
    // Any failure on the load path abandons the whole pool entry, not only its binding.
    if (!loaded) abandonPoolEntry(entry, state, scheduler, nowMs);
    return loaded;
  }

  if (auto registered = registerClientSession(client, backendSessionId, RuntimeSessionState::Starting); !registered) {
    return registered;
  }
  // On the resume path the old id is bound before the request goes out, and any failed step below
  // resets it.
  entry.boundBackendSessionId = std::string(backendSessionId);
  auto resumed = [&]() -> Result<void> {
    if (auto starting = publish(entry, state, RuntimeSessionState::Starting, nowMs); !starting) {
      return fail(starting.error());
    }
    auto sent = sendSessionResume(client, negotiatedVersion(entry), backendSessionId, cwd, false, mcp);
    if (!sent) return fail(sent.error());
    if (auto reply = awaitAcpResult(entry, *sent); !reply) return fail(reply.error());
    if (auto ready = publish(entry, state, RuntimeSessionState::Ready, nowMs); !ready) return fail(ready.error());
    if (auto pumped = pumpProcessClient(entry, state, scheduler, nowMs); !pumped) return fail(pumped.error());
    return admitEntryRun(entry, state, scheduler);
  }();
  if (!resumed) entry.boundBackendSessionId.reset();
  return resumed;
}

// A turn may begin only from Ready, RequiresAction or Idle; any other state is RuntimeSessionBusy.
// Running is published first, then the run of the session's run generation is moved to Working.
Result<void> beginRuntimeTurn(const RuntimeSessionContext& context, std::int64_t nowMs) {
  if (context.state == nullptr) return fail(Error::RuntimeIntentMissing);
  const auto at = findIndex<RuntimeSession>(*context.state, context.session.runtimeSessionId);
  if (!at) return fail(Error::RuntimeIntentMissing);
  switch (context.state->runtimeSessions[*at].state) {
    case RuntimeSessionState::Ready:
    case RuntimeSessionState::RequiresAction:
    case RuntimeSessionState::Idle:
      break;
    default:
      return fail(Error::RuntimeSessionBusy);
  }
  if (auto running = publishClientSessionState(context, RuntimeSessionState::Running, false, false, nowMs); !running) {
    return fail(running.error());
  }
  return advanceRunFromRuntime(*context.state, context.session.runId, context.session.runGeneration, RunState::Working,
                               nowMs);
}

Result<std::int64_t> promptAgentSession(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler,
                                        std::string_view prompt, std::int64_t nowMs) {
  // Refused while delegation is parked or unparking, while unbound, or with no client, in that
  // order, and always before any state changes.
  if (entry.delegationParked || entry.delegationUnparking) return fail(Error::RuntimeSessionParked);
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  if (!entry.client) return fail(Error::ProcessLost);
  const RuntimeSessionContext context = runtimeSessionContextOf(entry, state);
  // The turn is begun before the prompt is sent, so the session is already Running when the send
  // happens.
  if (auto begun = beginRuntimeTurn(context, nowMs); !begun) return fail(begun.error());

  auto sent = sendSessionPrompt(*entry.client, *entry.boundBackendSessionId, prompt);
  // A send failure comes after the turn began, so the process is recorded as lost and the slot
  // settled (both results ignored), and the send error is returned.
  if (!sent) {
    (void)recordProcessLost(context, nowMs);
    (void)admitEntryRun(entry, state, scheduler);
    return sent;
  }
  // These fields are what awaitOpenPrompt waits on and clears.
  entry.promptRequestId = *sent;
  entry.promptInFlight = true;
  if (auto admitted = admitEntryRun(entry, state, scheduler); !admitted) return fail(admitted.error());
  return sent;
}

}  // namespace orvex::divida
