/*
 * Runs one agent child process and keeps the daemon's records for it. It spawns the child with
 * checked arguments, writes newline-terminated frames under one write deadline, and reads its
 * standard output with deadline-bounded polls. It tracks the daemon's requests by ascending id,
 * registers agent sessions, and queues each session's observations under count and byte bounds
 * with coalescing. Every wait goes through waitBefore, which polls in slices and rechecks the Io
 * clock. A failed write calls terminateProcessClient, which gives each open session one lost-state
 * observation and then kills, reaps and closes the pipes; writeFrameToAgent, takePendingReply,
 * registerClientSession and terminateProcessClient first refuse any thread but the creating one.
 */
#include "divida/runtime/acp_process_client.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/json/writer.h"
#include "divida/base/text_screen.h"

namespace orvex::divida {
namespace {

// The longest single poll inside a deadline wait. Waits are re-checked
// against the Io clock after each slice, so a clock that jumps (tests) or a
// deadline that passes is noticed without sleeping out the whole remainder.
constexpr std::int64_t kPollSliceMs = 100;

// Milliseconds left until `deadlineMs`, as a poll timeout of at most one slice.
int pollTimeout(std::int64_t deadlineMs, std::int64_t nowMs) {
  // Callers only reach this with deadlineMs > nowMs, so the result is 1 to 100 and the cast to int
  // cannot overflow; for example, a deadline of 1030 at now 1000 gives 30, and 1250 gives 100.
  return static_cast<int>(std::min(deadlineMs - nowMs, kPollSliceMs));
}

// Setting fd to -1 makes a second call a no-op, so the destructor and terminateProcessClient can
// both close the same descriptors.
void closeFd(Io& io, int& fd) {
  if (fd >= 0) {
    io.close(fd);
    fd = -1;
  }
}

// Resetting pid after the reap makes repeat calls do nothing, so a client is never reaped twice.
void killAndReap(ProcessClient& client) {
  if (!client.pid) return;
  client.io.killAndReap(*client.pid);
  client.pid.reset();
}

// Waits for `events` on `fd` until `deadlineMs` (monotonic): true when ready,
// false when the deadline passed. A failed poll is Canceled.
Result<bool> waitBefore(Io& io, int fd, short events, std::int64_t deadlineMs) {
  // Each pass waits at most one slice and then rereads the clock, so a deadline is noticed within
  // about 100 ms even when the wait itself keeps returning not-ready.
  for (;;) {
    const std::int64_t now = monotonicMs(io);
    if (deadlineMs <= now) return false;
    auto ready = io.waitReady(fd, events, pollTimeout(deadlineMs, now));
    // The Io's own error is dropped here, so every failed wait reaches callers as Canceled.
    if (!ready) return fail(Error::Canceled);
    if (*ready) return true;
  }
}

// Writes all of `data` to the non-blocking descriptor before `deadlineMs`.
Result<void> writeAllBefore(Io& io, int fd, std::string_view data, std::int64_t deadlineMs) {
  // Empty data returns success at once. A short write only drops the bytes that were written, and
  // the next pass waits for POLLOUT again; the one deadline covers all passes.
  while (!data.empty()) {
    auto ready = waitBefore(io, fd, POLLOUT, deadlineMs);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(Error::WriteTimedOut);
    auto n = io.write(fd, data);
    if (!n) {
      // WouldBlock after a ready poll is not an error: the loop waits again under the same
      // deadline.
      if (n.error() == Error::WouldBlock) continue;
      return fail(n.error());
    }
    data.remove_prefix(*n);
  }
  return {};
}

// Coalescing classes of the observation queue: a newer observation of the
// same class and stable id replaces the queued one.
std::optional<int> coalescingClass(const ObservationBody& body) {
  // Message acks and agent messages coalesce only when upserted; appended chunks get no class, so
  // every chunk is kept in order.
  const bool upsert = body.messageMutation == MessageMutationKind::Upsert;
  switch (body.kind) {
    case ObservationKind::UserMessageAck:
      return upsert ? std::optional<int>(0) : std::nullopt;
    case ObservationKind::AgentMessage:
      return upsert ? std::optional<int>(1) : std::nullopt;
    case ObservationKind::Plan:
      return 2;
    case ObservationKind::ToolCall:
    // A tool call and its updates share class 3, so an update with the same stable id replaces the
    // queued call.
    case ObservationKind::ToolCallUpdate:
      return 3;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<AcpRequestId> requestIdOf(const ObservationBody& observation) {
  // The integer form is checked first, so when both forms are set the integer id is the one
  // returned.
  if (observation.requestIdInteger) return AcpRequestId(*observation.requestIdInteger);
  if (observation.requestIdString) return AcpRequestId(*observation.requestIdString);
  return std::nullopt;
}

std::uint32_t currentThreadId() {
  // thread_local makes the gettid syscall run once per thread; later calls return the cached id.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

// The integer division truncates: 1'999'999 ns reads as 1 ms.
std::int64_t monotonicMs(Io& io) { return static_cast<std::int64_t>(io.monotonicNs() / 1'000'000); }

std::int64_t saturatingAddMs(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // On overflow the sum is held at the largest value, so a deadline of now plus a huge span stays
  // far in the future instead of wrapping around.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

Result<void> checkProcessOwner(const ProcessClient& client) {
  if (currentThreadId() != client.ownerThread) return fail(Error::NotProcessOwner);
  return {};
}

ProcessClient::~ProcessClient() {
  // The owner check comes before the released check, so a foreign thread aborts even for a client
  // already torn down. The message goes out through a raw write to standard error before abort.
  if (currentThreadId() != ownerThread) {
    static constexpr char kMessage[] = "ACP ProcessClient deinitialized by non-owner thread\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  // released makes the teardown run once. Unlike terminateProcessClient, it queues no lost
  // observations and does not change the sessions.
  if (released) return;
  released = true;
  killAndReap(*this);
  terminated = true;
  closeFd(io, stdinFd);
  closeFd(io, stdoutFd);
}

Result<std::unique_ptr<ProcessClient>> spawnProcessClient(Io& io, const ProcessLaunch& launch) {
  // argv must hold 1 to kMaxLaunchArguments entries. Both this check and the sandbox check run
  // before anything is spawned.
  if (launch.argv.empty() || launch.argv.size() > kMaxLaunchArguments) return fail(Error::InvalidLaunchArguments);
  if (launch.sandboxRequested) return fail(Error::RuntimeSandboxUnsupported);

  auto child = io.spawnPiped(launch.argv, launch.environment, launch.workingDirectory);
  if (!child) return fail(child.error());
  // The spawning thread becomes the owner, so every later owner-checked call has to come from it.
  auto client = std::make_unique<ProcessClient>(io, currentThreadId());
  client->pid = child->pid;
  client->stdinFd = child->input;
  client->stdoutFd = child->output;
  client->launchDigest = launch.launchDigest;
  client->multipleSessions = launch.multipleSessions;
  client->contentKeyedPrompt = launch.contentKeyedPrompt;
  client->cancellationConfirmationTimeoutMs = launch.cancellationConfirmationTimeoutMs;
  return client;
}

Result<void> writeFrameToAgent(ProcessClient& client, std::string_view frame) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  // A lost or terminated client refuses new frames without touching the pipe.
  if (client.lost || client.terminated) return fail(Error::ProcessLost);
  // Frames are checked before any write, and a bad frame only returns InvalidOutboundFrame; the
  // agent keeps running and is not marked lost.
  if (frame.empty() || frame.size() > kMaxAgentFrameBytes || frame.find('\n') != std::string_view::npos) {
    return fail(Error::InvalidOutboundFrame);
  }
  // One deadline covers both the frame and its line feed, so the whole write takes at most
  // kAgentWriteTimeoutMs.
  const std::int64_t deadline = saturatingAddMs(monotonicMs(client.io), kAgentWriteTimeoutMs);
  if (client.stdinFd < 0) return fail(Error::ProcessLost);
  // The frame and its line feed go out as two writes; the frame is never
  // copied just to append one byte.
  auto written = writeAllBefore(client.io, client.stdinFd, frame, deadline);
  // The line feed is only written when the whole frame went out, so the agent never gets a line
  // feed after a partial frame.
  if (written) written = writeAllBefore(client.io, client.stdinFd, "\n", deadline);
  // Any failure, including a time-out, ends the agent. Its own error is ignored, and the caller
  // gets the write's error.
  if (!written) {
    (void)terminateProcessClient(client);
    return written;
  }
  return {};
}

Result<std::size_t> readAgentOutput(ProcessClient& client, std::span<char> buffer, std::int64_t deadlineMs) {
  // There is no owner check here. A closed stdout reads as ProcessLost, and unlike a failed write,
  // no failure here ends the agent.
  if (client.stdoutFd < 0) return fail(Error::ProcessLost);
  for (;;) {
    auto ready = waitBefore(client.io, client.stdoutFd, POLLIN, deadlineMs);
    if (!ready) return fail(ready.error());
    if (!*ready) {
      // The deadline may have passed before this read was reached (a busy
      // machine, a long pass): what already waits is still taken, or a
      // caller that always runs late would never read at all.
      auto waiting = client.io.waitReady(client.stdoutFd, POLLIN, 0);
      // A failed zero-timeout poll is reported as Canceled, the same as a failed wait.
      if (!waiting) return fail(Error::Canceled);
      if (!*waiting) return fail(Error::PumpTimedOut);
    }
    auto n = client.io.read(client.stdoutFd, buffer);
    // WouldBlock after readiness retries until the deadline passes. Any other result is returned
    // as is, including errors and 0 at end of output.
    if (!n && n.error() == Error::WouldBlock) {
      if (deadlineMs <= monotonicMs(client.io)) return fail(Error::PumpTimedOut);
      continue;
    }
    return n;
  }
}

Result<std::int64_t> registerPendingRequest(ProcessClient& client, PendingRequestKind kind,
                                            std::optional<std::string_view> session) {
  // The count is checked before the id, and a refused registration does not use up an id. Ids are
  // never reused: after 64 are taken and one is removed, the next id is 65.
  if (client.pendingRequests.size() >= kMaxPendingRequests) return fail(Error::TooManyPendingRequests);
  // With nextRequestId at kRequestIdLimit - 1, that id is still handed out. The counter then
  // equals the limit, so every later call fails.
  if (client.nextRequestId == kRequestIdLimit) return fail(Error::RequestIdExhausted);
  PendingRequest request;
  request.requestId = client.nextRequestId;
  request.kind = kind;
  if (session) request.session = std::string(*session);
  client.pendingRequests.push_back(std::move(request));
  ++client.nextRequestId;
  return client.pendingRequests.back().requestId;
}

// This is a linear search. The returned pointer becomes invalid on any later push_back or erase in
// pendingRequests.
PendingRequest* findPendingRequest(ProcessClient& client, std::int64_t requestId) {
  for (auto& request : client.pendingRequests) {
    if (request.requestId == requestId) return &request;
  }
  return nullptr;
}

Result<json::Value> takePendingReply(ProcessClient& client, std::int64_t requestId) {
  if (auto owner = checkProcessOwner(client); !owner) return std::unexpected(owner.error());
  auto it = std::find_if(client.pendingRequests.begin(), client.pendingRequests.end(),
                         [&](const PendingRequest& r) { return r.requestId == requestId; });
  if (it == client.pendingRequests.end()) return fail(Error::UnknownRequest);
  const bool answered = it->answered;
  // The reply is moved out before the entry is erased. The entry is removed whether or not it was
  // answered, so an unanswered request is forgotten and a second take gives UnknownRequest.
  json::Value reply = std::move(it->reply);
  client.pendingRequests.erase(it);
  if (!answered) return fail(Error::ResponsePending);
  return reply;
}

void discardPendingRequest(ProcessClient& client, std::int64_t requestId) {
  // An unknown id, or one already removed, leaves the vector unchanged.
  std::erase_if(client.pendingRequests, [&](const PendingRequest& r) { return r.requestId == requestId; });
}

// This returns a position in the vector. The position only stays valid while no session is removed
// before it.
std::optional<std::size_t> findClientSession(const std::vector<ClientSession>& sessions, std::string_view id) {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].backendSessionId == id) return i;
  }
  return std::nullopt;
}

Result<void> validateBackendSessionId(std::string_view id) {
  // The id is refused when empty, longer than the bound, starting or ending with tab, LF, CR or
  // space, holding a credential marker, or containing control bytes or DEL. Inner spaces and bytes
  // of 128 and above are allowed.
  if (id.empty() || id.size() > kMaxBackendSessionIdBytes) return fail(Error::UnsafeBackendSessionId);
  auto isEdgeSpace = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  if (isEdgeSpace(id.front()) || isEdgeSpace(id.back())) return fail(Error::UnsafeBackendSessionId);
  if (hasCredentialMarker(id)) return fail(Error::UnsafeBackendSessionId);
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return fail(Error::UnsafeBackendSessionId);
  }
  return {};
}

Result<void> registerClientSession(ProcessClient& client, std::string_view id, RuntimeSessionState initial) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  if (auto valid = validateBackendSessionId(id); !valid) return valid;
  // A known id succeeds without change, so its first state stays. This check comes before the
  // count check, so an id that is already registered still succeeds when the table is full.
  if (findClientSession(client.sessions, id)) return {};
  if (client.sessions.size() >= kMaxClientSessions) return fail(Error::TooManySessions);
  // A second session needs all three: an initialized agent, a launch that allows multiple
  // sessions, and an agent that grants multiplexing.
  if (!client.sessions.empty() &&
      !(client.capabilities.initialized && client.multipleSessions && client.capabilities.multiplexing)) {
    return fail(Error::ProcessSessionIsolationRequired);
  }
  ClientSession session;
  session.backendSessionId = std::string(id);
  session.state = initial;
  client.sessions.push_back(std::move(session));
  return {};
}

Result<std::string_view> readBoundedString(const json::Value* value, std::size_t limit) {
  if (value == nullptr || value->kind() != json::Value::Kind::String) return fail(Error::InvalidString);
  const std::string& text = value->asString();
  // The view borrows value's string, so it is only valid while that value lives.
  if (text.empty() || text.size() > limit || text.find('\0') != std::string::npos) return fail(Error::InvalidString);
  return std::string_view(text);
}

const json::Value* readErrorMember(const json::Value& reply) { return reply.find("error"); }

Result<std::optional<std::string_view>> readSessionIdFromResult(const json::Value& reply) {
  // A message with method is a request or notification, not a reply. A reply must carry result or
  // error.
  if (reply.kind() != json::Value::Kind::Object || reply.find("method") != nullptr ||
      (reply.find("result") == nullptr && reply.find("error") == nullptr)) {
    return fail(Error::SessionRequestFailed);
  }
  // Any error member fails the reply, even when a result is also present.
  if (readErrorMember(reply) != nullptr) return fail(Error::SessionRequestFailed);
  const json::Value* result = reply.find("result");
  // result can be dereferenced here: if it were absent, the earlier check required an error, and
  // the line before has already returned.
  if (result->kind() != json::Value::Kind::Object) return fail(Error::InvalidSessionResult);
  const json::Value* sessionId = result->find("sessionId");
  // A result without sessionId is a success with no id.
  if (sessionId == nullptr) return std::optional<std::string_view>();
  auto text = readBoundedString(sessionId, kMaxBackendSessionIdBytes);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string_view>(*text);
}

Result<void> appendObservation(ClientSession& session, AgentObservation& observation) {
  const std::uint64_t size = observation.accountedSize;
  // An entry larger than the whole byte bound is refused before any coalescing.
  if (size > kMaxQueuedObservationBytes) return fail(Error::ObservationQueueFull);
  const auto cls = coalescingClass(observation.body);
  auto& queue = session.observations;
  // Coalescing needs a class, a non-empty stable id and a non-empty queue; otherwise the entry
  // goes through the plain append below.
  if (cls && observation.body.stableId && !observation.body.stableId->empty() && !queue.empty()) {
    // The scan runs from newest to oldest and replaces only the first match. The match is removed
    // and the new entry goes to the back, so it moves to the end of the queue.
    for (std::size_t i = queue.size(); i-- > 0;) {
      const auto& queued = queue[i];
      if (coalescingClass(queued.body) != cls || queued.body.stableId != observation.body.stableId) continue;
      // The replaced entry's bytes are freed first. For example, with max - 10 queued in the
      // matching entry, a replacement of size max gives rest 0 and fits. The count is not checked
      // because it does not change.
      const std::uint64_t rest = session.queuedBytes - queued.accountedSize;
      // This is written as max - size, which cannot underflow because size <= max was checked
      // above, instead of rest + size, which could overflow.
      if (rest > kMaxQueuedObservationBytes - size) return fail(Error::ObservationQueueFull);
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
      queue.push_back(std::move(observation));
      session.queuedBytes = rest + size;
      return {};
    }
  }
  // On any refusal the observation is not moved, so the caller still holds it.
  if (queue.size() >= kMaxQueuedObservations || session.queuedBytes > kMaxQueuedObservationBytes - size) {
    return fail(Error::ObservationQueueFull);
  }
  queue.push_back(std::move(observation));
  session.queuedBytes += size;
  return {};
}

Result<void> queueReplyObservation(ClientSession& session, ObservationKind kind, RuntimeSessionState state,
                                   std::optional<std::string_view> stopReason) {
  AgentObservation observation;
  observation.body.kind = kind;
  observation.body.backendSessionId = session.backendSessionId;
  observation.body.state = state;
  if (stopReason) observation.body.stopReason = std::string(*stopReason);
  // A reply observation counts as one byte against the queue bound.
  observation.accountedSize = 1;
  return appendObservation(session, observation);
}

Result<void> queueObservation(ClientSession& session, std::string_view stopReason, LossScope scope,
                              std::uint64_t accountedSize) {
  // The size must be 1 to the byte bound. Queue count and earlier contents do not matter, because
  // the queue is replaced.
  if (accountedSize < 1 || accountedSize > kMaxQueuedObservationBytes) return fail(Error::ObservationQueueFull);
  AgentObservation observation;
  observation.body.kind = ObservationKind::State;
  observation.body.backendSessionId = session.backendSessionId;
  observation.body.state = RuntimeSessionState::Lost;
  observation.body.stopReason = std::string(stopReason);
  observation.body.lossScope = scope;
  // The daemon, not the agent, declares this loss.
  observation.body.origin = ObservationOrigin::Host;
  observation.accountedSize = accountedSize;
  // Every earlier observation is dropped, and the byte total restarts at this entry's size.
  session.observations.clear();
  session.observations.push_back(std::move(observation));
  session.queuedBytes = accountedSize;
  return {};
}

void applyFailedReply(ProcessClient& client, const PendingRequest& request) {
  // Only requests naming a session that is still registered change anything.
  if (!request.session) return;
  const auto index = findClientSession(client.sessions, *request.session);
  if (!index) return;
  ClientSession& session = client.sessions[*index];
  if (request.kind == PendingRequestKind::SessionPrompt) {
    session.openPrompt = false;
    session.promptRequestId = 0;
    // A failed prompt frees the prompt slot and makes the session Idle, but a Closed or Lost
    // session keeps its state.
    if (session.state != RuntimeSessionState::Closed && session.state != RuntimeSessionState::Lost) {
      session.state = RuntimeSessionState::Idle;
    }
    session.currentAgentMessageId.reset();
  } else if (request.kind == PendingRequestKind::SessionClose) {
    // A failed close clears closeFlag, so a close can be sent again. Other request kinds change
    // nothing.
    session.closeFlag = false;
  }
}

Result<void> appendInboundBytes(ProcessClient& client, std::string_view bytes) {
  client.inboundBuffer.append(bytes);
  return {};
}

Result<void> terminateProcessClient(ProcessClient& client) {
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  std::optional<Error> firstError;
  // lost is set once, so a second call queues nothing new and only repeats the kill and closes,
  // which are then no-ops.
  if (!client.lost) {
    client.lost = true;
    for (auto& session : client.sessions) {
      // Closed sessions and sessions already marked lost get no observation.
      if (session.lostMark || session.state == RuntimeSessionState::Closed) continue;
      session.state = RuntimeSessionState::Lost;
      session.lostMark = true;
      session.closeFlag = false;
      session.promptRequestId = 0;
      session.openPrompt = false;
      session.cancellationDeadlineMs = 0;
      session.cancellationPending = false;
      auto queued = queueObservation(session, "runtime_process_lost", LossScope::Process, 1);
      // A failed queue does not stop the loop. Only the first error is kept, and the kill and
      // closes below still run.
      if (!queued && !firstError) firstError = queued.error();
    }
  }
  killAndReap(client);
  closeFd(client.io, client.stdinFd);
  closeFd(client.io, client.stdoutFd);
  client.terminated = true;
  if (firstError) return fail(*firstError);
  return {};
}

std::string writeCancelledPermissionReply(const AcpRequestId& id) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  // An integer id is written as a JSON number and a text id as a quoted string, so the reply
  // echoes the form the agent used: 7 gives "id":7 and p1 gives "id":"p1".
  if (const auto* number = std::get_if<std::int64_t>(&id)) {
    json::appendInt(line, *number);
  } else {
    json::appendQuoted(line, std::get<std::string>(id));
  }
  line += R"(,"result":{"outcome":{"outcome":"cancelled"}}})";
  return line;
}

Result<void> cancelPermissionRequest(ProcessClient& client, const std::optional<AcpRequestId>& id) {
  // A request without an id fails before anything is written. A write failure ends the agent
  // through writeFrameToAgent.
  if (!id) return fail(Error::PermissionRequestMissingId);
  return writeFrameToAgent(client, writeCancelledPermissionReply(*id));
}

}  // namespace orvex::divida
