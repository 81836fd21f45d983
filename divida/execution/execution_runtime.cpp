/*
 * Validates start requests, launches agent processes into a fixed table of runtime slots, and
 * serves later control requests against them. startExecution checks the request's form, its match
 * with the execution source and policy, and a recomputed binding digest, then plans the launch
 * from the daemon's configuration. If the runtime session is already running it returns that
 * runtime; otherwise it takes a free slot, spawns the process and drives initialize, session open,
 * handshake drain and the first prompt, freeing the slot on any failure. Permission resolve,
 * cancel and close find their runtime through identifyRuntime, and loss or removal terminates the
 * agent process. A separate trace source and sink pass selected pool observations to a trace
 * subscription.
 */
#include "divida/execution/execution_runtime.h"

#include <utility>
#include <vector>

#include "common/text_checks.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/runtime/acp_drivers.h"
#include "divida/runtime/acp_requests.h"
#include "divida/runtime/agent_pool.h"
#include "divida/runtime/agent_session_identity.h"
#include "divida/runtime/backend_probe.h"
#include "divida/runtime/child_environment.h"
#include "divida/runtime/child_run.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_start.h"

namespace orvex::divida {
namespace {

// Reported as the executable version when no probe runs, that is, for every backend other than the
// probed one.
constexpr std::string_view kUnreportedVersion = "unreported";

// 36 characters, "-" at 8, 13, 18 and 23, a digit or a to f elsewhere.
bool isCanonicalId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Every failure maps to the same InvalidRemoteExecution, so the caller cannot tell which field was
// wrong; nothing here checks the binding against the source or policy, which startExecution does
// next.
Result<void> checkRequestForm(const ExecutionStartRequest& request) {
  const ExecutionBinding& b = request.binding;
  for (std::string_view id : {std::string_view(b.coordinatorId), std::string_view(b.executionSourceId),
                              std::string_view(b.executionEpoch), std::string_view(b.executionHostId),
                              std::string_view(b.runId), std::string_view(b.runtimeSessionId)}) {
    if (!isCanonicalId(id)) return fail(Error::InvalidRemoteExecution);
  }
  // The process instance id goes through isUuid rather than isCanonicalId, so it is held to that
  // function's rule, not to the lowercase form above.
  if (!isUuid(b.processInstanceId) || !isDigestHex(request.executionBindingDigest)) {
    return fail(Error::InvalidRemoteExecution);
  }
  const std::string& cwd = request.cwd;
  // The working directory must be non-empty, absolute, within kMaxCwdBytes and free of NUL:
  // "work/dir" fails on its first character.
  if (cwd.empty() || cwd.size() > kMaxCwdBytes || cwd.front() != '/' || hasNul(cwd)) {
    return fail(Error::InvalidRemoteExecution);
  }
  const std::string& prompt = request.initialPrompt;
  if (prompt.empty() || prompt.size() > kMaxInitialPromptBytes || hasNul(prompt)) {
    return fail(Error::InvalidRemoteExecution);
  }
  return {};
}

// The runtime already started for this runtime session must be the same
// binding: same process instance and digest.
Result<void> verifyRuntimeBinding(const ExecutionRuntime& runtime, std::string_view runtimeSessionId,
                                  std::string_view processInstanceId, std::string_view digest) {
  const ExecutionBinding& b = runtime.binding;
  // Both identities take run id and generation from the held binding, so the comparison can differ
  // only in runtime session id or process instance id.
  const AgentSessionIdentity held{b.runId, b.runGeneration, b.runtimeSessionId, b.processInstanceId};
  const AgentSessionIdentity given{b.runId, b.runGeneration, std::string(runtimeSessionId),
                                   std::string(processInstanceId)};
  if (compareSessionIdentity(held, given) != IdentityDifference::None) return fail(Error::ExecutionBindingMismatch);
  // The size test rejects any digest not exactly 64 characters before the comparison with the
  // stored one.
  if (digest.size() != 64 || digest != runtime.bindingDigest) return fail(Error::ExecutionBindingMismatch);
  return {};
}

// What the launch needs from this daemon's configuration.
struct LaunchPlan {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string executableVersion;
  bool filesystemWrite = false;
  bool externalMutation = false;
};

// Fails when no executable or backend is configured, when the binding names another backend, or
// when the executable is not on the default policy's allow list; read access is required for every
// launch, write only when the binding asks for a writable workspace.
Result<LaunchPlan> planLaunch(AgentRuntimeContext& context, const ExecutionBinding& binding) {
  if (!context.acpExecutable || !context.acpBackend) return fail(Error::AcpRuntimeUnavailable);
  const std::string& executable = *context.acpExecutable;
  const std::string& backendId = *context.acpBackend;
  if (binding.backendId != backendId || !allowListContains(context.defaultPolicy, executable)) {
    return fail(Error::RuntimeExecutableDenied);
  }
  const DefaultPolicyProfile& policy = context.defaultPolicy;
  const bool writable = binding.workspaceAccess == WorkspaceAccess::Writable;
  if (!policy.filesystemRead) return fail(Error::RuntimeWorkspaceReadDenied);
  if (writable && !policy.filesystemWrite) return fail(Error::RuntimeWorkspaceWriteDenied);

  auto environment = buildChildEnvironment(context.environment, {}, backendId);
  if (!environment) return fail(environment.error());
  LaunchPlan plan;
  // Write is granted only when both the binding asks and the policy allows: a read-only binding
  // under a write-allowing policy yields false.
  plan.filesystemWrite = writable && policy.filesystemWrite;
  plan.externalMutation = policy.externalMutation;
  // For this one backend the executable is probed first; a failed probe or a negative verdict
  // stops the launch, and the version reported is the probe's.
  if (backendId == kKiroBackendId) {
    // The account name is the client's text: it reaches the probe only as
    // one argument of its own, never through a shell.
    PosixChildRunner runner(*context.io);
    std::optional<std::string_view> account;
    if (binding.providerAccountIdentifier) account = *binding.providerAccountIdentifier;
    auto probe = probeKiroCli(runner, executable, *environment, account);
    if (!probe) return fail(probe.error());
    if (!probe->verdict) return fail(Error::AcpRuntimeUnavailable);
    auto argv = buildAcpArgv(executable);
    if (!argv) return fail(argv.error());
    plan.argv = std::move(*argv);
    plan.executableVersion = probe->version;
  } else {
    // Other backends run the executable with no arguments and report kUnreportedVersion.
    plan.argv = {executable};
    plan.executableVersion = std::string(kUnreportedVersion);
  }
  plan.environment = environment->assignments();
  return plan;
}

// The pending reply is taken out before the error check, so a rejected request leaves no pending
// entry behind; an error member becomes AcpRequestRejected.
Result<json::Value> awaitExecutionReply(ProcessClient& client, std::int64_t requestId) {
  if (auto answered = awaitAcpResponse(client, requestId); !answered) return fail(answered.error());
  auto reply = takePendingReply(client, requestId);
  if (!reply) return reply;
  if (readErrorMember(*reply) != nullptr) return fail(Error::AcpRequestRejected);
  return reply;
}

Result<void> storeBackendSessionId(ExecutionRuntime& runtime, std::string_view id) {
  // The backend session id is set once per runtime; a second store fails with SessionAlreadyBound.
  if (runtime.backendSessionId) return fail(Error::SessionAlreadyBound);
  if (auto valid = validateBackendSessionId(id); !valid) return valid;
  runtime.backendSessionId = std::string(id);
  return {};
}

Result<std::string> newSessionId(ProcessClient& client, std::uint8_t version, std::string_view cwd) {
  auto sent = acpSessionNew(client, version, cwd, std::nullopt);
  if (!sent) return fail(sent.error());
  auto reply = awaitExecutionReply(client, *sent);
  if (!reply) return fail(reply.error());
  auto id = readSessionIdFromResult(*reply);
  if (!id) return fail(id.error());
  // A reply with no session id in its result fails with SessionIdMissing.
  if (!*id) return fail(Error::SessionIdMissing);
  return std::string(**id);
}

// The session the start opens: new, loaded and replaced (protocol 1 with
// load but no resume), or resumed.
Result<void> openExecutionSession(ExecutionRuntime& runtime, std::uint8_t version, std::string_view cwd,
                                  const std::optional<std::string>& resume) {
  ProcessClient& client = *runtime.process;
  // With no session to resume, a new session is opened and its id stored.
  if (!resume) {
    auto id = newSessionId(client, version, cwd);
    if (!id) return fail(id.error());
    return storeBackendSessionId(runtime, *id);
  }
  const AgentCapabilities& caps = client.capabilities;
  // Load path: the resumed id is registered in Starting state before session/load is sent, its
  // replay quarantine is ended after the load reply, and a fresh session/new supplies the id that
  // is stored; the loaded id itself is never stored.
  if (version == 1 && caps.loadSession && !caps.resume) {
    if (auto r = registerClientSession(client, *resume, RuntimeSessionState::Starting); !r) return r;
    auto sent = acpSessionLoad(client, *resume, cwd);
    if (!sent) return fail(sent.error());
    if (auto reply = awaitExecutionReply(client, *sent); !reply) return fail(reply.error());
    if (auto ended = endReplayQuarantine(client, *resume); !ended) return ended;
    auto id = newSessionId(client, 1, cwd);
    if (!id) return fail(id.error());
    // An agent that hands back the resumed id as the new one has its process terminated before the
    // failure is returned.
    if (*id == *resume) {
      (void)terminateProcessClient(client);
      return fail(Error::ReplaySessionIdentityReused);
    }
    return storeBackendSessionId(runtime, *id);
  }
  if (auto r = registerClientSession(client, *resume, RuntimeSessionState::Starting); !r) return r;
  // On the resume path the id is stored before session/resume is sent; a failed resume still fails
  // the start, which removes the runtime.
  if (auto stored = storeBackendSessionId(runtime, *resume); !stored) return stored;
  auto sent = sendSessionResume(client, version, *resume, cwd, false, std::nullopt);
  if (!sent) return fail(sent.error());
  if (auto reply = awaitExecutionReply(client, *sent); !reply) return fail(reply.error());
  return {};
}

// The handshake reports are SessionReady, AvailableCommands, ConfigurationUpdate and a State of
// Starting or Ready; any other observation, a Thought for instance, fails the drain.
bool isHandshakeObservation(const ObservationBody& o) {
  switch (o.kind) {
    case ObservationKind::SessionReady:
    case ObservationKind::AvailableCommands:
    case ObservationKind::ConfigurationUpdate:
      return true;
    case ObservationKind::State:
      return o.state == RuntimeSessionState::Starting || o.state == RuntimeSessionState::Ready;
    default:
      return false;
  }
}

// Whatever the agent said while its session opened; anything beyond the
// handshake's own reports means the agent acted before it was asked.
Result<void> drainHandshake(ExecutionRuntime& runtime) {
  ProcessClient& client = *runtime.process;
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  // Dereferences backendSessionId without a check: driveExecutionSession confirms it is set before
  // calling.
  const auto at = findClientSession(client.sessions, *runtime.backendSessionId);
  if (!at) return fail(Error::UnknownSession);
  ClientSession& session = client.sessions[*at];
  while (!session.observations.empty()) {
    AgentObservation& first = session.observations.front();
    if (!isHandshakeObservation(first.body)) return fail(Error::UnexpectedHandshakeObservation);
    // The queued byte count is lowered by the entry's accounted size, clamped so it never goes
    // below zero.
    session.queuedBytes -= std::min(session.queuedBytes, first.accountedSize);
    session.observations.erase(session.observations.begin());
  }
  return {};
}

// Runs initialize, then the capability checks, then session open, handshake drain and the first
// prompt, in that order; the prompt's reply is not awaited here but taken later by the pump
// through promptRequestId and promptInFlight.
Result<void> driveExecutionSession(ExecutionRuntime& runtime, const ExecutionStartRequest& request) {
  ProcessClient& client = *runtime.process;
  const std::uint8_t version = request.binding.acpProtocolVersion;
  auto sent = acpInitialize(client, version);
  if (!sent) return fail(sent.error());
  if (auto reply = awaitExecutionReply(client, *sent); !reply) return fail(reply.error());
  const AgentCapabilities& caps = client.capabilities;
  if (!caps.initialized) return fail(Error::AcpInitializeFailed);
  // An agent that advertises any authentication method is refused, since nothing here can
  // authenticate it.
  if (caps.authMethods) return fail(Error::AcpAuthenticationRequired);
  // The agent must answer with exactly the protocol version the binding asked for.
  if (caps.protocolVersion != version) return fail(Error::ProtocolVersionMismatch);
  runtime.negotiatedProtocolVersion = caps.protocolVersion;
  runtime.capabilities = agentCapabilitySnapshot(runtime.executableVersion, runtime.binding.terminalMode, caps);

  if (auto opened = openExecutionSession(runtime, version, request.cwd, request.resumeBackendSessionId); !opened) {
    return opened;
  }
  if (!runtime.backendSessionId) return fail(Error::RuntimeSessionMissing);
  if (auto drained = drainHandshake(runtime); !drained) return drained;
  auto prompt = sendSessionPrompt(client, *runtime.backendSessionId, request.initialPrompt);
  if (!prompt) return fail(prompt.error());
  runtime.promptRequestId = *prompt;
  runtime.promptInFlight = true;
  return {};
}

std::string_view accessText(WorkspaceAccess access) {
  // Every value other than Writable is reported as "read_only".
  return access == WorkspaceAccess::Writable ? "writable" : "read_only";
}

// Steps shared by permission resolve, cancel and close.
Result<ExecutionRuntime*> identifyRuntime(ExecutionRuntimeTable& table, std::string_view runtimeSessionId,
                                          std::string_view processInstanceId, std::string_view digest) {
  // Lookup is by runtime session id alone; the process instance id and digest must then match what
  // the runtime holds.
  ExecutionRuntime* runtime = findExecutionRuntime(table, runtimeSessionId);
  if (runtime == nullptr) return fail(Error::RuntimeSessionUnavailable);
  if (auto verified = verifyRuntimeBinding(*runtime, runtimeSessionId, processInstanceId, digest); !verified) {
    return fail(verified.error());
  }
  return runtime;
}

}  // namespace

// The source id must be canonical; the execution source is built with a fresh random id, while the
// trace source is left uninitialised until a trace subscription opens, and the sink is pointed at
// it with the source id as coordinator id.
Result<void> initExecutionRuntimeTable(ExecutionRuntimeTable& table, std::string_view sourceId, Io& io) {
  if (!isCanonicalId(sourceId)) return fail(Error::InvalidExecutionSource);
  table.execution = makeExecutionSource(std::string(sourceId), newUuidV4(io));
  table.trace = ExecutionSource{};
  table.traceSink.source = &table.trace;
  table.traceSink.coordinatorId = std::string(sourceId);
  return {};
}

void TraceSink::traceObservation(const AgentPoolEntry& entry, const ObservationBody& observation, std::int64_t nowMs) {
  // Only Thought, Plan, ToolCall and ToolCallUpdate observations are traced; every other kind
  // returns at once.
  switch (observation.kind) {
    case ObservationKind::Thought:
    case ObservationKind::Plan:
    case ObservationKind::ToolCall:
    case ObservationKind::ToolCallUpdate:
      break;
    default:
      return;
  }
  if (source == nullptr) return;
  const AgentSessionIdentity& s = entry.session;
  // The push identity comes from the pool entry's session and launch digest, not from any
  // execution runtime.
  const PushIdentity identity{coordinatorId, s.runId, s.runGeneration, s.runtimeSessionId, s.processInstanceId,
                              entry.launchDigest, nullptr};
  // A trace that cannot be queued is simply not traced.
  (void)writeExecutionPush(*source, identity, observation, nowMs);
}

Result<ExecutionSubscribeResult> openTraceSubscription(ExecutionRuntimeTable& table, AgentPool& pool, Io& io,
                                              const ExecutionSubscribeRequest& request) {
  // The trace source is built lazily on the first subscription, from the coordinator id set at
  // init; if init never ran, that id is not canonical and the subscription fails.
  if (!table.trace.initialised) {
    if (!isCanonicalId(table.traceSink.coordinatorId)) return fail(Error::InvalidExecutionSource);
    table.trace = makeExecutionSource(table.traceSink.coordinatorId, newUuidV4(io));
  }
  auto opened = openExecutionSubscription(table.trace, io, request);
  if (!opened) return opened;
  // The sink is linked to the pool only after the subscription opened, so a failed open leaves the
  // pool untraced.
  linkTraceSink(pool, table.traceSink);
  return opened;
}

void clearTraceSubscription(ExecutionRuntimeTable& table, AgentPool* pool) {
  if (pool != nullptr) clearTraceLinks(*pool);
  if (table.trace.initialised) endExecutionSubscription(table.trace);
}

// Linear scan returning the first slot whose runtime session id matches, or null.
ExecutionRuntime* findExecutionRuntime(ExecutionRuntimeTable& table, std::string_view runtimeSessionId) {
  for (auto& slot : table.slots) {
    if (slot != nullptr && slot->binding.runtimeSessionId == runtimeSessionId) return slot.get();
  }
  return nullptr;
}

// Terminates the runtime's process, then resets the slot, which destroys the runtime: the
// reference passed in must not be used afterwards. A runtime not in the table is left alone.
void removeExecutionRuntime(ExecutionRuntimeTable& table, ExecutionRuntime& runtime) {
  for (auto& slot : table.slots) {
    if (slot.get() == &runtime) {
      if (slot->process != nullptr) (void)terminateProcessClient(*slot->process);
      slot.reset();
      return;
    }
  }
}

void releaseExecutionRuntimes(ExecutionRuntimeTable& table) {
  for (auto& slot : table.slots) {
    if (slot == nullptr) continue;
    removeExecutionRuntime(table, *slot);
  }
}

// Checks run before any process is spawned: form, source id, stream epoch and policy digest, the
// recomputed binding digest, the resume id, then the launch plan.
Result<ExecutionRuntime*> startExecution(ExecutionRuntimeTable& table, AgentRuntimeContext& context,
                                         const ExecutionStartRequest& request) {
  if (auto form = checkRequestForm(request); !form) return fail(form.error());
  const ExecutionBinding& binding = request.binding;
  ExecutionSource& source = table.execution;
  if (binding.executionSourceId != source.sourceId || binding.executionEpoch != source.streamEpoch ||
      binding.policyDigest != context.defaultPolicyDigest) {
    return fail(Error::ExecutionBindingMismatch);
  }
  auto digest = remoteExecutionBindingDigest(binding);
  if (!digest) return fail(digest.error());
  if (*digest != request.executionBindingDigest) return fail(Error::ExecutionBindingMismatch);
  if (request.resumeBackendSessionId) {
    if (auto valid = validateBackendSessionId(*request.resumeBackendSessionId); !valid) return fail(valid.error());
  }
  // The plan is made before the running-runtime lookup, so a repeated start of a running session
  // must still pass the configuration checks and, for the probed backend, runs the probe again.
  auto plan = planLaunch(context, binding);
  if (!plan) return fail(plan.error());

  // A start for a session already running returns that runtime without a new process, provided the
  // binding matches; this path does not need an active subscription or a free slot.
  if (ExecutionRuntime* running = findExecutionRuntime(table, binding.runtimeSessionId); running != nullptr) {
    if (auto verified = verifyRuntimeBinding(*running, binding.runtimeSessionId, binding.processInstanceId,
                                             request.executionBindingDigest);
        !verified) {
      return fail(verified.error());
    }
    return running;
  }

  // A new runtime needs an active execution subscription, and fails with ExecutionOwnerLimit when
  // every slot is taken.
  if (!source.active) return fail(Error::ExecutionSubscriptionRequired);
  std::unique_ptr<ExecutionRuntime>* free = nullptr;
  for (auto& slot : table.slots) {
    if (slot == nullptr) {
      free = &slot;
      break;
    }
  }
  if (free == nullptr) return fail(Error::ExecutionOwnerLimit);

  ProcessLaunch launch;
  launch.argv = std::move(plan->argv);
  launch.workingDirectory = request.cwd;
  launch.environment = std::move(plan->environment);
  launch.launchDigest = request.executionBindingDigest;
  launch.cancellationConfirmationTimeoutMs = context.cancellationConfirmationTimeoutMs;
  auto process = spawnProcessClient(*context.io, launch);
  if (!process) return fail(process.error());

  ExecutionRuntime* runtime = nullptr;
  auto made = std::make_unique<ExecutionRuntime>();
  made->process = std::move(*process);
  made->binding = binding;
  made->bindingDigest = request.executionBindingDigest;
  made->backendId = *context.acpBackend;
  made->executableVersion = std::move(plan->executableVersion);
  made->workspaceAccess = std::string(accessText(binding.workspaceAccess));
  made->filesystemWrite = plan->filesystemWrite;
  made->externalMutation = plan->externalMutation;
  // The runtime is placed in its slot before the session is driven, so removeExecutionRuntime on
  // failure finds it and terminates its process.
  runtime = made.get();
  *free = std::move(made);
  if (auto driven = driveExecutionSession(*runtime, request); !driven) {
    removeExecutionRuntime(table, *runtime);
    return fail(driven.error());
  }
  return runtime;
}

// The state is always written as Running; pool_key_digest repeats the binding digest,
// backend_session_id is empty when unset, and the negotiated version falls back to the binding's
// requested one.
void writeExecutionStartResult(json::Writer& w, const ExecutionRuntime& runtime, std::uint64_t cursor) {
  const ExecutionBinding& b = runtime.binding;
  w.beginObject();
  w.key("session");
  w.beginObject();
  w.key("coordinator_id");
  w.quoted(b.coordinatorId);
  w.key("run_id");
  w.quoted(b.runId);
  w.key("run_generation");
  w.uinteger(b.runGeneration);
  w.key("runtime_session_id");
  w.quoted(b.runtimeSessionId);
  w.key("process_instance_id");
  w.quoted(b.processInstanceId);
  w.key("execution_binding_digest");
  w.quoted(runtime.bindingDigest);
  w.key("backend_id");
  w.text(runtime.backendId);
  w.key("backend_session_id");
  w.text(runtime.backendSessionId.value_or(""));
  w.key("pool_key_digest");
  w.quoted(runtime.bindingDigest);
  w.key("negotiated_protocol_version");
  w.uinteger(runtime.negotiatedProtocolVersion.value_or(b.acpProtocolVersion));
  w.key("capability_snapshot");
  records::writeRecord(w, runtime.capabilities, records::AbsentKeys::Omitted);
  w.key("terminal_mode");
  w.quoted(records::enumName(b.terminalMode));
  w.key("state");
  w.quoted(records::enumName(RuntimeSessionState::Running));
  w.endObject();
  w.key("current_cursor");
  w.uinteger(cursor);
  w.endObject();
}

// The record is found by approval id among bound requests only; it must be unanswered and carry a
// binding digest, the payload digest must equal it, and a Pending decision is refused before any
// answer goes to the agent.
Result<void> resolveExecutionPermission(ExecutionRuntimeTable& table, const ExecutionPermissionRequest& request) {
  auto found = identifyRuntime(table, request.runtimeSessionId, request.processInstanceId,
                               request.executionBindingDigest);
  if (!found) return fail(found.error());
  ProcessClient& client = *(*found)->process;
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  if (!isUuid(request.approvalId)) return fail(Error::InvalidPermissionBinding);
  PermissionRequestRecord* record = nullptr;
  for (PermissionRequestRecord& candidate : client.permissionRequests) {
    if (candidate.bound && candidate.bindingId == request.approvalId) {
      record = &candidate;
      break;
    }
  }
  if (record == nullptr) return fail(Error::UnknownPermissionRequest);
  if (record->answered) return fail(Error::PermissionAlreadyAnswered);
  if (!record->bindingDigestPresent) return fail(Error::PermissionBindingMissing);
  if (!isDigestHex(request.requestPayloadBindingDigest) ||
      request.requestPayloadBindingDigest != record->bindingDigest) {
    return fail(Error::PermissionBindingConflict);
  }
  if (request.decision == ApprovalDecision::Pending) return fail(Error::ApprovalDecisionPending);
  auto answered = answerPermissionRequest(client, request.approvalId, permissionAnswerFor(request.decision));
  if (!answered) return fail(answered.error());
  return {};
}

// Cancel and close both need the run id and generation to match the runtime's binding and a
// backend session to be bound.
Result<void> cancelOrCloseExecution(ExecutionRuntimeTable& table, const ExecutionControlRequest& request, bool close,
                                    std::int64_t nowMs) {
  auto found = identifyRuntime(table, request.runtimeSessionId, request.processInstanceId,
                               request.executionBindingDigest);
  if (!found) return fail(found.error());
  ExecutionRuntime& runtime = **found;
  if (compareRunIdentity(runtime.binding.runId, runtime.binding.runGeneration, request.runId,
                         request.runGeneration) != IdentityDifference::None) {
    return fail(Error::ExecutionBindingMismatch);
  }
  if (!runtime.backendSessionId) return fail(Error::RuntimeSessionMissing);
  ProcessClient& client = *runtime.process;
  if (!close) {
    // Between turns there is nothing for the agent to cancel and confirm: a
    // session/cancel would wait in vain for its confirmation and cost the
    // runtime its agent.
    const auto at = findClientSession(client.sessions, *runtime.backendSessionId);
    // Cancel returns quietly only when the session is found with no open prompt; when the session
    // is not found, the cancel is still sent.
    if (at && !client.sessions[*at].openPrompt) return {};
    return sendSessionCancel(client, *runtime.backendSessionId);
  }

  // A close whose notice could not be pushed is repeated by the client. The
  // agent has closed the session by then and may refuse a second close, so
  // a repeat does not ask it again, and it frees the slot whatever the push
  // answers: a runtime whose session is closed must not hold a slot.
  const bool repeat = runtime.closeSent;
  if (!repeat) {
    auto sent = sendSessionClose(client, *runtime.backendSessionId);
    if (!sent) return fail(sent.error());
    if (auto reply = awaitExecutionReply(client, *sent); !reply) return fail(reply.error());
    // closeSent is set only after the agent's reply succeeded, so a close that failed there is
    // sent again on the next request.
    runtime.closeSent = true;
  }
  ObservationBody closed;
  closed.kind = ObservationKind::State;
  closed.state = RuntimeSessionState::Closed;
  closed.lossScope = LossScope::Session;
  closed.origin = ObservationOrigin::Host;
  closed.backendSessionId = *runtime.backendSessionId;
  auto pushed = writeExecutionPush(table.execution, runtime.pushIdentity(), closed, nowMs);
  // First close: a failed push returns the error and keeps the runtime, with closeSent set.
  // Repeat: the runtime is removed whatever the push answered, and then its error is returned.
  if (!pushed && !repeat) return fail(pushed.error());
  removeExecutionRuntime(table, runtime);
  if (!pushed) return fail(pushed.error());
  return {};
}

// The process is terminated on every call, even after the loss notice went out; the notice itself
// is pushed at most once per runtime.
void pushExecutionLoss(ExecutionSource& source, ExecutionRuntime& runtime, std::string_view reason,
                       std::int64_t nowMs) {
  if (runtime.process != nullptr) (void)terminateProcessClient(*runtime.process);
  if (runtime.lossPushed) return;
  // The runtime's frames still queued never left this daemon: they are
  // dropped, and the notice takes the first of their numbers, so the
  // coordinating side sees no gap before it.
  runtime.nextSequence -= dropExecutionFramesOf(source, runtime.binding.runtimeSessionId);
  ObservationBody lost;
  lost.kind = ObservationKind::State;
  lost.state = RuntimeSessionState::Lost;
  lost.lossScope = LossScope::Process;
  lost.origin = ObservationOrigin::Host;
  // A runtime that never bound a backend session reports "unbound" as its backend session id.
  lost.backendSessionId = runtime.backendSessionId.value_or("unbound");
  lost.stopReason = std::string(reason);
  (void)writeExecutionPush(source, runtime.pushIdentity(), lost, nowMs);
  runtime.lossPushed = true;
}

}  // namespace orvex::divida
