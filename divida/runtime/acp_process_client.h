// ProcessClient: the daemon's side of one ACP coding agent running as a
// child process. It owns the child and the two pipes to its standard input
// and output, the daemon's requests that wait for a reply, the agent's
// sessions that the daemon knows (each with its queue of observations
// waiting to be applied to the state), and the agent's permission requests
// that wait for an answer. It writes one JSON-RPC line at a time with a
// deadline, and kills and reaps the agent when the link can no longer be
// trusted.
//
// Thread-safety: none, by design. A client belongs to the thread that
// created it (the serve loop's thread); every operation that could race
// first compares the caller's Linux thread id with the owner's and fails
// with NotProcessOwner. Destroying a client from another thread aborts the
// daemon.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "common/line_buffer.h"
#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/records/remote/records.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/records/remote/runtime_session_validation.h"  // the backend session id bound

namespace orvex::divida {

inline constexpr std::size_t kMaxLaunchArguments = 64;
inline constexpr std::size_t kMaxPendingRequests = 64;
inline constexpr std::size_t kMaxClientSessions = 32;
inline constexpr std::size_t kMaxPermissionRequests = 64;
inline constexpr std::size_t kMaxQueuedObservations = 256;
inline constexpr std::uint64_t kMaxQueuedObservationBytes = 2'097'152;
// One JSON-RPC line in either direction, without its line feed.
inline constexpr std::size_t kMaxAgentFrameBytes = 1'048'576;
inline constexpr std::int64_t kAgentWriteTimeoutMs = 5'000;
// The largest id ever sent is one below this; reaching it exhausts the ids.
inline constexpr std::int64_t kRequestIdLimit = std::numeric_limits<std::int64_t>::max();

// Which request a PendingRequest waits for; values are fixed (3 bits).
enum class PendingRequestKind : std::uint8_t {
  Initialize = 0,
  SessionNew = 1,
  SessionResume = 2,
  SessionLoad = 3,
  SessionClose = 4,
  SessionPrompt = 5,
};

// A JSON-RPC id as the agent wrote it: an integer or a text.
using AcpRequestId = std::variant<std::int64_t, std::string>;

// What the agent's initialize result granted. Every flag starts false and
// is set only by an accepted initialize result.
struct AgentCapabilities {
  std::uint8_t protocolVersion = 0;
  bool sessions = false;
  bool list = false;
  bool loadSession = false;
  bool resume = false;
  bool close = false;
  bool deleteSession = false;
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
  bool mcpStdio = false;
  bool mcpHttp = false;
  bool authMethods = false;
  bool multiplexing = false;
  bool initialized = false;
};

// One observation waiting in a session's queue: the observation body as
// the pump applies it, and the bytes it is accounted for in the queue.
struct AgentObservation {
  ObservationBody body;
  std::uint64_t accountedSize = 0;
};

// The agent's request id an observation carries (a permission request's),
// as the agent wrote it; nullopt when it carries none.
std::optional<AcpRequestId> requestIdOf(const ObservationBody& observation);

// One daemon request waiting for its reply.
struct PendingRequest {
  std::int64_t requestId = 0;
  std::optional<std::string> session;  // absent for initialize and session/new
  json::Value reply;                   // the whole reply message, once answered
  bool answered = false;
  PendingRequestKind kind = PendingRequestKind::Initialize;
};

// One agent session that the daemon knows on this process.
struct ClientSession {
  std::string backendSessionId;
  std::vector<AgentObservation> observations;  // oldest first
  std::uint64_t queuedBytes = 0;
  std::int64_t promptRequestId = 0;
  std::int64_t cancellationDeadlineMs = 0;
  bool openPrompt = false;
  bool cancellationPending = false;
  std::uint64_t agentMessageCounter = 1;
  std::uint64_t agentMessageOffsetCounter = 1;
  std::optional<std::string> currentAgentMessageId;
  RuntimeSessionState state = RuntimeSessionState::Starting;
  bool cancellationRequested = false;
  bool cancellationConfirmed = false;
  bool closeFlag = false;
  bool lostMark = false;
  bool replayQuarantine = false;
};

enum class PermissionOptionKind : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways, Unknown };

struct PermissionOption {
  std::string optionId;
  PermissionOptionKind kind = PermissionOptionKind::Unknown;
};

// One agent permission request held until it is answered.
struct PermissionRequestRecord {
  AcpRequestId requestId;
  std::string backendSessionId;
  std::vector<PermissionOption> options;
  std::int64_t deadlineMs = 0;
  std::string bindingId;
  bool bound = false;
  std::string bindingDigest;
  bool bindingDigestPresent = false;
  bool answered = false;
};

// An agent that was sent session/cancel and has not confirmed it within
// this long is ended, by default; the daemon's configuration may set
// another length, which every launch carries.
inline constexpr std::int64_t kCancellationConfirmationTimeoutMs = 30'000;

// What spawning an agent needs: the argument vector (executable first), an
// optional working directory, the child's whole environment ("NAME=value"),
// the launch digest computed by the pool, whether a sandbox was asked for
// (never available), the two launch options and the cancellation
// confirmation window.
struct ProcessLaunch {
  std::vector<std::string> argv;
  std::optional<std::string> workingDirectory;
  std::vector<std::string> environment;
  std::string launchDigest;
  bool sandboxRequested = false;
  bool multipleSessions = false;
  bool contentKeyedPrompt = false;
  std::int64_t cancellationConfirmationTimeoutMs = kCancellationConfirmationTimeoutMs;
};

// The Linux thread id of the calling thread, read once per thread.
std::uint32_t currentThreadId();

class ProcessClient {
 public:
  ProcessClient(Io& clientIo, std::uint32_t owner) : io(clientIo), ownerThread(owner) {}
  ProcessClient(const ProcessClient&) = delete;
  ProcessClient& operator=(const ProcessClient&) = delete;
  // The teardown: aborts the daemon when called off the owner thread, then
  // kills and reaps a child still present and frees everything once.
  ~ProcessClient();

  Io& io;
  std::optional<pid_t> pid;
  int stdinFd = -1;   // write end of the child's standard input, -1 once closed
  int stdoutFd = -1;  // read end of the child's standard output, -1 once closed
  LineBuffer inboundBuffer;
  std::vector<PendingRequest> pendingRequests;
  std::vector<PermissionRequestRecord> permissionRequests;
  std::vector<ClientSession> sessions;
  std::int64_t nextRequestId = 1;
  std::uint32_t ownerThread;
  std::uint8_t offeredProtocolVersion = 0;
  bool offerMade = false;
  AgentCapabilities capabilities;
  std::string launchDigest;
  bool multipleSessions = false;
  bool contentKeyedPrompt = false;
  std::int64_t cancellationConfirmationTimeoutMs = kCancellationConfirmationTimeoutMs;
  bool lost = false;
  bool terminated = false;
  bool released = false;
};

// The monotonic clock of `io` in milliseconds.
std::int64_t monotonicMs(Io& io);
// a + b, held at the largest signed 64-bit value.
std::int64_t saturatingAddMs(std::int64_t a, std::int64_t b);

Result<void> checkProcessOwner(const ProcessClient& client);

Result<std::unique_ptr<ProcessClient>> spawnProcessClient(Io& io, const ProcessLaunch& launch);

// Writes `frame` and a line feed within kAgentWriteTimeoutMs. A time-out or
// a failed write ends the agent before the error is returned.
Result<void> writeFrameToAgent(ProcessClient& client, std::string_view frame);

// Waits until the agent's standard output yields at most `buffer.size()`
// bytes or `deadlineMs` (monotonic) passes: the byte count (0 is end of
// output), PumpTimedOut, or the read's error. Bytes already waiting are
// taken even once the deadline has passed; only a wait is cut short. Does
// not end the agent.
Result<std::size_t> readAgentOutput(ProcessClient& client, std::span<char> buffer, std::int64_t deadlineMs);

// No owner check of its own: every caller makes it first.
Result<std::int64_t> registerPendingRequest(ProcessClient& client, PendingRequestKind kind,
                                            std::optional<std::string_view> session);
Result<json::Value> takePendingReply(ProcessClient& client, std::int64_t requestId);
void discardPendingRequest(ProcessClient& client, std::int64_t requestId);
PendingRequest* findPendingRequest(ProcessClient& client, std::int64_t requestId);

std::optional<std::size_t> findClientSession(const std::vector<ClientSession>& sessions, std::string_view id);
Result<void> validateBackendSessionId(std::string_view id);
Result<void> registerClientSession(ProcessClient& client, std::string_view id, RuntimeSessionState initial);

// The reply's result.sessionId, borrowed from `reply`, or none.
Result<std::optional<std::string_view>> readSessionIdFromResult(const json::Value& reply);
// The value as text when it is a string of 1 to `limit` bytes without NUL.
Result<std::string_view> readBoundedString(const json::Value* value, std::size_t limit);
const json::Value* readErrorMember(const json::Value& reply);

// Queues with coalescing; on failure the observation is left with the caller.
Result<void> appendObservation(ClientSession& session, AgentObservation& observation);
Result<void> queueReplyObservation(ClientSession& session, ObservationKind kind, RuntimeSessionState state,
                                   std::optional<std::string_view> stopReason);
// Replaces the session's whole queue by one lost-state observation.
Result<void> queueObservation(ClientSession& session, std::string_view stopReason, LossScope scope,
                              std::uint64_t accountedSize);

void applyFailedReply(ProcessClient& client, const PendingRequest& request);
Result<void> appendInboundBytes(ProcessClient& client, std::string_view bytes);

// Marks the open sessions lost, then kills and reaps the child.
Result<void> terminateProcessClient(ProcessClient& client);

// {"jsonrpc":"2.0","id":<id>,"result":{"outcome":{"outcome":"cancelled"}}}
std::string writeCancelledPermissionReply(const AcpRequestId& id);
// Answers an agent permission request with the cancelled outcome.
Result<void> cancelPermissionRequest(ProcessClient& client, const std::optional<AcpRequestId>& id);

}  // namespace orvex::divida
