/*
 * Builds the daemon's JSON-RPC request lines for an ACP agent and sends them through a
 * ProcessClient. Each line builder opens a json::Writer on a fresh string and emits its members in
 * a fixed order. Every request that carries an id goes through sendRequest, which registers a
 * pending request, builds and size-checks the line, then writes it, and discards the registration
 * on any failure. Session fields (replayQuarantine, openPrompt, closeFlag, cancellation state) are
 * looked up again by id and changed after the write; the quarantine flag is the exception and is
 * rolled back on failure. awaitAcpResponse then pumps inbound lines until the registered request
 * is answered.
 */
#include "divida/runtime/acp_requests.h"

#include <algorithm>

#include "common/json/writer.h"
#include "divida/runtime/acp_inbound.h"

namespace orvex::divida {
namespace {

// Leaves both the envelope and the params object open, so every caller must finish with
// endRequest. For id 7 and "session/close" the output begins
// {"jsonrpc":"2.0","id":7,"method":"session/close","params":{.
void beginRequest(json::Writer& w, std::int64_t id, std::string_view method) {
  w.beginObject();
  w.key("jsonrpc");
  w.quoted("2.0");
  w.key("id");
  w.integer(id);
  w.key("method");
  w.quoted(method);
  w.key("params");
  w.beginObject();
}

// Closes params first and then the envelope, matching the two objects beginRequest opened.
void endRequest(json::Writer& w) {
  w.endObject();
  w.endObject();
}

void writeEmptyArray(json::Writer& w) {
  w.beginArray();
  w.endArray();
}

// Always writes exactly two name/value objects, capability first and socket path second, with the
// values copied from the configuration as given.
void writeEnvEntries(json::Writer& w, const OrchestrationMcpConfig& mcp) {
  w.beginArray();
  // The pairs hold string_views into mcp's members, so they are only valid while mcp is alive,
  // which holds for this loop.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"ORVEX_AGENT_RUNTIME_CAPABILITY",
                                                                                    mcp.capability},
                                    {"ORVEX_AGENT_RUNTIME_SOCKET_PATH", mcp.socketPath}}) {
    w.beginObject();
    w.key("name");
    w.quoted(name);
    w.key("value");
    w.quoted(value);
    w.endObject();
  }
  w.endArray();
}

// The server array: empty without a configuration, otherwise the one
// orchestration server entry, typed for protocol version 2.
void writeMcpServers(json::Writer& w, std::uint8_t protocolVersion, const std::optional<OrchestrationMcpConfig>& mcp) {
  w.beginArray();
  if (mcp) {
    w.beginObject();
    if (protocolVersion == 2) {
      w.key("type");
      w.quoted("stdio");
    }
    w.key("name");
    w.quoted(kOrchestrationServerName);
    w.key("command");
    w.quoted(mcp->command);
    w.key("args");
    w.beginArray();
    // The server is always started with the single argument "serve"; the protocol version changes
    // only the "type" key above.
    w.quoted("serve");
    w.endArray();
    w.key("env");
    writeEnvEntries(w, *mcp);
    w.endObject();
  }
  w.endArray();
}

// Wraps the prompt in one text block: "hi" becomes [{"type":"text","text":"hi"}].
void writePromptBlocks(json::Writer& w, std::string_view prompt) {
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.quoted("text");
  w.key("text");
  w.quoted(prompt);
  w.endObject();
  w.endArray();
}

// Accepts 1 to kMaxBackendSessionIdBytes bytes with no NUL; an empty id is refused.
bool validIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= kMaxBackendSessionIdBytes && id.find('\0') == std::string_view::npos;
}

// Requires an absolute path: "/tmp" passes, while "tmp" and "" fail. There is no further
// normalisation or existence check.
bool validWorkingDirectory(std::string_view cwd) {
  return !cwd.empty() && cwd.front() == '/' && cwd.find('\0') == std::string_view::npos;
}

// An absent configuration counts as valid, so callers can check it unconditionally.
Result<void> checkMcp(const std::optional<OrchestrationMcpConfig>& mcp) {
  if (mcp) return validateOrchestrationMcpConfig(*mcp);
  return {};
}

// Registers the request, builds its line with `build` (which may refuse
// with an error), and writes it; any failure discards the request again.
template <typename Build>
Result<std::int64_t> sendRequest(ProcessClient& client, PendingRequestKind kind,
                                 std::optional<std::string_view> session, Build&& build) {
  // Registration comes first so that build receives the real id; if registration fails there is
  // nothing to discard, and its error is returned unchanged.
  auto id = registerPendingRequest(client, kind, session);
  if (!id) return id;
  // build may also change client state (acpInitialize records its offer here), and that runs only
  // after registration has succeeded.
  Result<std::string> line = build(*id);
  Result<void> sent;
  if (!line) {
    sent = std::unexpected(line.error());
  } else if (line->size() > kMaxAgentFrameBytes) {
    sent = fail(Error::FrameTooLarge);
  } else {
    sent = writeFrameToAgent(client, *line);
  }
  if (!sent) {
    // Every failure path passes through here, so a failed send never leaves a pending entry that a
    // reply could later match.
    discardPendingRequest(client, *id);
    return std::unexpected(sent.error());
  }
  return id;
}

// Returns a pointer into client.sessions; callers below look the session up again by id after
// sending instead of keeping this pointer across the send.
Result<ClientSession*> registeredSession(ProcessClient& client, std::string_view sessionId) {
  const auto index = findClientSession(client.sessions, sessionId);
  if (!index) return fail(Error::UnknownSession);
  return &client.sessions[*index];
}

// Quarantine needs a restored session that has not started anything yet.
Result<void> checkQuarantineEntry(const ClientSession& session) {
  if (session.replayQuarantine) return fail(Error::ReplayQuarantineAlreadyActive);
  if (session.state != RuntimeSessionState::Starting || session.openPrompt || !session.observations.empty()) {
    return fail(Error::ReplayQuarantineRequiresRestoredSession);
  }
  return {};
}

// Only records that are still unanswered and belong to this backend session count; answered ones
// never block a close.
bool hasUnansweredPermission(const ProcessClient& client, std::string_view sessionId) {
  return std::any_of(client.permissionRequests.begin(), client.permissionRequests.end(),
                     [&](const PermissionRequestRecord& r) { return !r.answered && r.backendSessionId == sessionId; });
}

// Clears the prompt and the pending cancellation timer, but leaves cancellationRequested and
// cancellationConfirmed as they were.
void clearPromptAndCancellation(ClientSession& session) {
  session.promptRequestId = 0;
  session.openPrompt = false;
  session.cancellationDeadlineMs = 0;
  session.cancellationPending = false;
}

}  // namespace

// Protocol version 1 uses the keys clientCapabilities and clientInfo with no title; any other
// version uses capabilities and info and adds the title. In both cases capabilities is written as
// an empty array.
std::string acpInitializeLine(std::int64_t id, std::uint8_t protocolVersion) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "initialize");
  w.key("protocolVersion");
  w.uinteger(protocolVersion);
  w.key(protocolVersion == 1 ? "clientCapabilities" : "capabilities");
  writeEmptyArray(w);
  w.key(protocolVersion == 1 ? "clientInfo" : "info");
  w.beginObject();
  w.key("name");
  w.quoted(kAcpClientName);
  if (protocolVersion != 1) {
    w.key("title");
    w.quoted(kAcpClientTitle);
  }
  w.key("version");
  w.quoted(kAcpClientVersion);
  w.endObject();
  endRequest(w);
  return out;
}

std::string acpSessionNewLine(std::int64_t id, std::uint8_t protocolVersion, std::string_view cwd,
                              const std::optional<OrchestrationMcpConfig>& mcp) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "session/new");
  w.key("cwd");
  w.quoted(cwd);
  w.key("mcpServers");
  writeMcpServers(w, protocolVersion, mcp);
  endRequest(w);
  return out;
}

// Carries no protocol version and always sends an empty mcpServers array, so no orchestration
// server is offered on load.
std::string acpSessionLoadLine(std::int64_t id, std::string_view sessionId, std::string_view cwd) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "session/load");
  w.key("sessionId");
  w.quoted(sessionId);
  w.key("cwd");
  w.quoted(cwd);
  w.key("mcpServers");
  writeEmptyArray(w);
  endRequest(w);
  return out;
}

// replayFrom {"type":"start"} is added only when replay is set and the version is 2; for version 1
// the flag has no effect on the line.
std::string acpSessionResumeLine(std::int64_t id, std::uint8_t protocolVersion, std::string_view sessionId,
                                 std::string_view cwd, bool replay, const std::optional<OrchestrationMcpConfig>& mcp) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "session/resume");
  w.key("sessionId");
  w.quoted(sessionId);
  w.key("cwd");
  w.quoted(cwd);
  w.key("mcpServers");
  writeMcpServers(w, protocolVersion, mcp);
  if (replay && protocolVersion == 2) {
    w.key("replayFrom");
    w.beginObject();
    w.key("type");
    w.quoted("start");
    w.endObject();
  }
  endRequest(w);
  return out;
}

// contentKeyed only picks the key name, "content" or "prompt"; the block array is the same either
// way.
std::string acpSessionPromptLine(std::int64_t id, std::string_view sessionId, std::string_view prompt,
                                 bool contentKeyed) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "session/prompt");
  w.key("sessionId");
  w.quoted(sessionId);
  w.key(contentKeyed ? "content" : "prompt");
  writePromptBlocks(w, prompt);
  endRequest(w);
  return out;
}

std::string acpSessionCloseLine(std::int64_t id, std::string_view sessionId) {
  std::string out;
  json::Writer w(out);
  beginRequest(w, id, "session/close");
  w.key("sessionId");
  w.quoted(sessionId);
  endRequest(w);
  return out;
}

// This is a notification with no id, so it expects no reply; sendSessionCancel writes it directly
// instead of going through sendRequest.
std::string acpSessionCancelLine(std::string_view sessionId) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("jsonrpc");
  w.quoted("2.0");
  w.key("method");
  w.quoted("session/cancel");
  w.key("params");
  w.beginObject();
  w.key("sessionId");
  w.quoted(sessionId);
  w.endObject();
  w.endObject();
  return out;
}

// Refuses a second initialize while the runtime is already initialized or while an Initialize
// request is still pending. The offered version is recorded inside build, that is, after
// registration and before the write.
Result<std::int64_t> acpInitialize(ProcessClient& client, std::uint8_t protocolVersion) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (client.capabilities.initialized) return fail(Error::AlreadyInitialized);
  for (const auto& request : client.pendingRequests) {
    if (request.kind == PendingRequestKind::Initialize) return fail(Error::InitializePending);
  }
  return sendRequest(client, PendingRequestKind::Initialize, std::nullopt, [&](std::int64_t id) -> Result<std::string> {
    client.offeredProtocolVersion = protocolVersion;
    client.offerMade = true;
    return acpInitializeLine(id, protocolVersion);
  });
}

// Capability checks come before the isolation check. A second session is allowed only when
// client.multipleSessions and caps.multiplexing are both true: with one session open and
// multiplexing false, the result is ProcessSessionIsolationRequired.
Result<std::int64_t> acpSessionNew(ProcessClient& client, std::uint8_t protocolVersion, std::string_view cwd,
                                   const std::optional<OrchestrationMcpConfig>& mcp) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (auto checked = checkMcp(mcp); !checked) return std::unexpected(checked.error());
  const AgentCapabilities& caps = client.capabilities;
  if (!caps.initialized) return fail(Error::RuntimeNotInitialized);
  if (caps.protocolVersion != protocolVersion) return fail(Error::ProtocolVersionMismatch);
  if (!caps.sessions) return fail(Error::SessionsUnsupported);
  if (protocolVersion == 2 && mcp && !caps.mcpStdio) return fail(Error::McpStdioUnsupported);
  if (client.sessions.size() >= kMaxClientSessions) return fail(Error::TooManySessions);
  if (!client.sessions.empty() && !(client.multipleSessions && caps.multiplexing)) {
    return fail(Error::ProcessSessionIsolationRequired);
  }
  return sendRequest(client, PendingRequestKind::SessionNew, std::nullopt, [&](std::int64_t id) -> Result<std::string> {
    // These checks run inside build, after registration, so their failures go through
    // sendRequest's discard like a write failure.
    if (!validWorkingDirectory(cwd)) return fail(Error::InvalidWorkingDirectory);
    if (auto checked = checkMcp(mcp); !checked) return std::unexpected(checked.error());
    // caps.protocolVersion equals protocolVersion here, because of the mismatch check above.
    return acpSessionNewLine(id, caps.protocolVersion, cwd, mcp);
  });
}

// Load is only for protocol version 1 agents that report loadSession. The session must already be
// registered and must pass the quarantine entry check.
Result<std::int64_t> acpSessionLoad(ProcessClient& client, std::string_view sessionId, std::string_view cwd) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  const AgentCapabilities& caps = client.capabilities;
  if (!caps.initialized) return fail(Error::RuntimeNotInitialized);
  if (caps.protocolVersion != 1 || !caps.loadSession) return fail(Error::SessionLoadUnsupported);
  auto session = registeredSession(client, sessionId);
  if (!session) return std::unexpected(session.error());
  if (auto entry = checkQuarantineEntry(**session); !entry) return std::unexpected(entry.error());
  (*session)->replayQuarantine = true;
  // The owned copy is what build and the later lookup both use, instead of the caller's view.
  const std::string id(sessionId);
  auto sent = sendRequest(client, PendingRequestKind::SessionLoad, id, [&](std::int64_t requestId) -> Result<std::string> {
    if (!validIdentifier(id)) return fail(Error::InvalidIdentifier);
    if (!validWorkingDirectory(cwd)) return fail(Error::InvalidWorkingDirectory);
    return acpSessionLoadLine(requestId, id, cwd);
  });
  if (!sent) {
    // The session is found again by id; if it is no longer registered, there is no flag to reset.
    if (auto again = registeredSession(client, id)) (*again)->replayQuarantine = false;
  }
  return sent;
}

Result<std::int64_t> sendSessionResume(ProcessClient& client, std::uint8_t protocolVersion,
                                       std::string_view sessionId, std::string_view cwd, bool replayRequested,
                                       const std::optional<OrchestrationMcpConfig>& mcp) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (auto checked = checkMcp(mcp); !checked) return std::unexpected(checked.error());
  const AgentCapabilities& caps = client.capabilities;
  if (!caps.initialized) return fail(Error::RuntimeNotInitialized);
  if (caps.protocolVersion != protocolVersion) return fail(Error::ProtocolVersionMismatch);
  if (!caps.resume) return fail(Error::SessionResumeUnsupported);
  if (protocolVersion == 2 && mcp && !caps.mcpStdio) return fail(Error::McpStdioUnsupported);
  auto session = registeredSession(client, sessionId);
  if (!session) return std::unexpected(session.error());
  // On version 1 replayRequested is ignored: no quarantine is entered, and the line carries no
  // replayFrom.
  const bool replay = protocolVersion == 2 && replayRequested;
  if (replay) {
    if (auto entry = checkQuarantineEntry(**session); !entry) return std::unexpected(entry.error());
    (*session)->replayQuarantine = true;
  }
  const std::string id(sessionId);
  auto sent =
      sendRequest(client, PendingRequestKind::SessionResume, id, [&](std::int64_t requestId) -> Result<std::string> {
        if (!validIdentifier(id)) return fail(Error::InvalidIdentifier);
        if (!validWorkingDirectory(cwd)) return fail(Error::InvalidWorkingDirectory);
        if (auto checked = checkMcp(mcp); !checked) return std::unexpected(checked.error());
        return acpSessionResumeLine(requestId, protocolVersion, id, cwd, replay, mcp);
      });
  // The quarantine is reset only if this call set it; a resume without replay leaves the flag
  // alone.
  if (!sent && replay) {
    if (auto again = registeredSession(client, id)) (*again)->replayQuarantine = false;
  }
  return sent;
}

Result<std::int64_t> sendSessionPrompt(ProcessClient& client, std::string_view sessionId, std::string_view prompt) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (!client.capabilities.initialized) return fail(Error::RuntimeNotInitialized);
  if (!client.capabilities.sessions) return fail(Error::SessionsUnsupported);
  auto session = registeredSession(client, sessionId);
  if (!session) return std::unexpected(session.error());
  const ClientSession& s = **session;
  // The order of checks decides the error: a pending close wins over an open prompt, and both win
  // over the state. Any state not listed, such as Ready or Idle, may prompt.
  if (s.closeFlag) return fail(Error::SessionClosePending);
  if (s.openPrompt) return fail(Error::SessionBusy);
  switch (s.state) {
    case RuntimeSessionState::Running:
    case RuntimeSessionState::RequiresAction:
    case RuntimeSessionState::Cancelling:
      return fail(Error::SessionBusy);
    case RuntimeSessionState::Closed:
    case RuntimeSessionState::Lost:
      return fail(Error::SessionUnavailable);
    default:
      break;
  }
  const std::string id(sessionId);
  auto sent =
      sendRequest(client, PendingRequestKind::SessionPrompt, id, [&](std::int64_t requestId) -> Result<std::string> {
        if (!validIdentifier(id)) return fail(Error::InvalidIdentifier);
        // Only NUL is refused; an empty prompt is sent as a block with empty text.
        if (prompt.find('\0') != std::string_view::npos) return fail(Error::InvalidPrompt);
        return acpSessionPromptLine(requestId, id, prompt, client.contentKeyedPrompt);
      });
  // On failure the session is untouched, because the turn fields below are written only after a
  // successful write.
  if (!sent) return sent;
  auto after = registeredSession(client, id);
  if (after) {
    ClientSession& turn = **after;
    // Starting a turn records its request id and resets every cancellation field, so state left
    // from an earlier cancelled turn does not carry over.
    turn.promptRequestId = *sent;
    turn.openPrompt = true;
    turn.cancellationRequested = false;
    turn.cancellationConfirmed = false;
    turn.cancellationPending = false;
    turn.cancellationDeadlineMs = 0;
    turn.state = RuntimeSessionState::Running;
  }
  return sent;
}

Result<std::int64_t> sendSessionClose(ProcessClient& client, std::string_view sessionId) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  if (!client.capabilities.initialized) return fail(Error::RuntimeNotInitialized);
  if (!client.capabilities.close) return fail(Error::SessionCloseUnsupported);
  auto session = registeredSession(client, sessionId);
  if (!session) return std::unexpected(session.error());
  const ClientSession& s = **session;
  if (s.closeFlag) return fail(Error::SessionClosePending);
  if (s.openPrompt) return fail(Error::SessionBusy);
  // A close is sent only from Ready or Idle with no unanswered permission request for the session;
  // every other case is reported as SessionBusy.
  if (s.state != RuntimeSessionState::Ready && s.state != RuntimeSessionState::Idle) return fail(Error::SessionBusy);
  if (hasUnansweredPermission(client, sessionId)) return fail(Error::SessionBusy);
  const std::string id(sessionId);
  auto sent =
      sendRequest(client, PendingRequestKind::SessionClose, id, [&](std::int64_t requestId) -> Result<std::string> {
        if (!validIdentifier(id)) return fail(Error::InvalidIdentifier);
        return acpSessionCloseLine(requestId, id);
      });
  if (sent) {
    // closeFlag is set only after the write, and it then blocks any further prompt or close for
    // the session.
    if (auto after = registeredSession(client, id)) (*after)->closeFlag = true;
  }
  return sent;
}

// Cancel is idempotent: once requested, or when the session is Closed or Lost, it returns success
// without writing anything.
Result<void> sendSessionCancel(ProcessClient& client, std::string_view sessionId) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  if (!client.capabilities.initialized) return fail(Error::RuntimeNotInitialized);
  auto session = registeredSession(client, sessionId);
  if (!session) return std::unexpected(session.error());
  if ((*session)->cancellationRequested || (*session)->state == RuntimeSessionState::Closed ||
      (*session)->state == RuntimeSessionState::Lost) {
    return {};
  }
  const std::string id(sessionId);
  // The agent waits on its open permission requests; answer them first.
  for (std::size_t i = 0; i < client.permissionRequests.size(); ++i) {
    // A failure returns at once. Earlier records stay marked answered, later ones are untouched,
    // and no cancel line is written.
    if (client.permissionRequests[i].answered || client.permissionRequests[i].backendSessionId != id) continue;
    if (auto answered = cancelPermissionRequest(client, client.permissionRequests[i].requestId); !answered) {
      return answered;
    }
    client.permissionRequests[i].answered = true;
  }
  // The id is validated only after the permission answers, so an invalid id still leaves those
  // permissions answered.
  if (!validIdentifier(id)) return fail(Error::InvalidIdentifier);
  const std::string line = acpSessionCancelLine(id);
  if (line.size() > kMaxAgentFrameBytes) return fail(Error::FrameTooLarge);
  if (auto written = writeFrameToAgent(client, line); !written) return written;
  auto after = registeredSession(client, id);
  if (after) {
    ClientSession& s = **after;
    s.state = RuntimeSessionState::Cancelling;
    s.cancellationRequested = true;
    // The deadline saturates instead of overflowing: now 1000 with a 5000 ms timeout gives 6000.
    s.cancellationDeadlineMs = saturatingAddMs(monotonicMs(client.io), client.cancellationConfirmationTimeoutMs);
    s.cancellationPending = true;
  }
  return {};
}

// Refuses while any pending request names the session or any permission record for it remains,
// answered or not. Otherwise it erases the session entry, together with its observations.
Result<void> endReplayQuarantine(ProcessClient& client, std::string_view sessionId) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  const auto index = findClientSession(client.sessions, sessionId);
  if (!index) return fail(Error::UnknownSession);
  if (!client.sessions[*index].replayQuarantine) return fail(Error::SessionNotReplayQuarantined);
  for (const auto& request : client.pendingRequests) {
    if (request.session == sessionId) return fail(Error::ReplayRequestPending);
  }
  for (const auto& record : client.permissionRequests) {
    if (record.backendSessionId == sessionId) return fail(Error::ReplayPermissionUnfenced);
  }
  client.sessions.erase(client.sessions.begin() + static_cast<std::ptrdiff_t>(*index));
  return {};
}

// A session expires when its cancellation is pending, its deadline is at or before nowMs, the
// cancellation is unconfirmed and it is neither Closed nor Lost. A deadline of 6000 expires at
// nowMs 6000 but not at 5999.
Result<std::uint64_t> expireCancellationConfirmations(ProcessClient& client, std::int64_t nowMs) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  std::uint64_t ended = 0;
  std::optional<Error> firstError;
  for (auto& session : client.sessions) {
    if (!session.cancellationPending || session.cancellationDeadlineMs > nowMs || session.cancellationConfirmed ||
        session.state == RuntimeSessionState::Closed || session.state == RuntimeSessionState::Lost) {
      continue;
    }
    // Marking the session Lost and clearing cancellationPending keeps a later call from expiring
    // it again.
    session.state = RuntimeSessionState::Lost;
    session.lostMark = true;
    session.closeFlag = false;
    clearPromptAndCancellation(session);
    auto queued = queueObservation(session, "cancellation_confirmation_timeout", LossScope::Session,
                                   session.backendSessionId.size() + 33);
    // A queue failure is remembered but does not stop the loop, so every due session is still
    // ended.
    if (!queued && !firstError) firstError = queued.error();
    ++ended;
  }
  // When nothing expired, the process is left running.
  if (ended == 0) return ended;
  // Termination is attempted even after a queue failure; the first queue error is then reported in
  // preference to a termination error.
  auto terminated = terminateProcessClient(client);
  if (firstError) return fail(*firstError);
  if (!terminated) return std::unexpected(terminated.error());
  return ended;
}

Result<const json::Value*> awaitAcpResponse(ProcessClient& client, std::int64_t requestId) {
  // The deadline is fixed once before the loop, so the total wait over all pump rounds is bounded
  // by kAgentReplyTimeoutMs rather than restarting each round.
  const std::int64_t deadline = saturatingAddMs(monotonicMs(client.io), kAgentReplyTimeoutMs);
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  for (;;) {
    const PendingRequest* request = findPendingRequest(client, requestId);
    // A request that disappears while waiting, for example after the process was terminated, ends
    // the wait with UnknownRequest.
    if (request == nullptr) return fail(Error::UnknownRequest);
    // The pointer refers to the pending entry's own reply and is valid only while that entry stays
    // registered.
    if (request->answered) return &request->reply;
    if (auto handled = handleAcpInbound(client, deadline); !handled) {
      // Only a pump timeout terminates the agent and is reported as ResponseTimedOut; any other
      // pump error is passed through and the process is left alone.
      if (handled.error() != Error::PumpTimedOut) return std::unexpected(handled.error());
      (void)terminateProcessClient(client);
      return fail(Error::ResponseTimedOut);
    }
  }
}

}  // namespace orvex::divida
