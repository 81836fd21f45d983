// The agent's side of the ACP link as the daemon reads it: one JSON-RPC
// line at a time from a ProcessClient's standard output, checked against a
// strict envelope, then either stored as the reply of a pending request
// (and applied to the client's capabilities and session table), answered
// with "Method not found", recorded as a permission request, or turned into
// an observation that waits in its session's queue for the pump.
//
// Every malformed or unexpected line ends the agent process before its error
// is returned; only a missed deadline (PumpTimedOut) and the errors of the
// owner and lost checks leave it running.
//
// Thread-safety: as ProcessClient, owner thread only. Keeps no state of its
// own: the partial line, replies, capabilities and sessions live on the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/base/error.h"
#include "divida/runtime/acp_process_client.h"

namespace orvex::divida {

inline constexpr std::size_t kAgentReadChunkBytes = 4'096;
// The inbound buffer may hold one whole line and its line feed, no more.
inline constexpr std::size_t kMaxInboundBufferBytes = kMaxAgentFrameBytes + 1;
inline constexpr std::size_t kMaxMethodBytes = 128;
inline constexpr std::size_t kMaxStringRequestIdBytes = 512;
inline constexpr std::size_t kMaxContentBlocks = 128;
inline constexpr std::size_t kMaxUpdateKindBytes = 128;
inline constexpr std::size_t kMaxObservationTextBytes = 262'144;
inline constexpr std::size_t kMaxObservationIdBytes = 512;
inline constexpr std::size_t kMaxStopReasonBytes = 512;
inline constexpr std::uint64_t kMaxObservationBytes = 2'097'152;
inline constexpr std::size_t kMaxPermissionOptions = 32;
inline constexpr std::size_t kMaxPermissionOptionIdBytes = 512;
inline constexpr std::size_t kMaxPermissionOptionNameBytes = 262'144;
inline constexpr std::size_t kMaxPermissionOptionKindBytes = 128;
inline constexpr std::int64_t kPermissionRequestTimeoutMs = 120'000;

enum class AcpFrameKind : std::uint8_t { Request, Notification, Response };

// Declaration order is fixed; permission_request comes from no wire text.
enum class SessionUpdateKind : std::uint8_t {
  UserMessage,
  UserMessageChunk,
  AgentMessage,
  AgentMessageChunk,
  AgentThought,
  AgentThoughtChunk,
  Plan,
  ToolCall,
  ToolCallUpdate,
  ToolCallContentChunk,
  PermissionRequest,
  StateUpdate,
  UsageUpdate,
  TerminalUpdate,
  TerminalOutputChunk,
  AvailableCommandsUpdate,
  ConfigurationUpdate,
  SessionInfoUpdate,
  TurnEnd,
  Unknown,
};

// One validated inbound line. The texts are copies; `document` is the whole
// parsed line.
struct InboundAcpMessage {
  AcpFrameKind frameKind = AcpFrameKind::Notification;
  std::string method;
  std::optional<AcpRequestId> requestId;
  bool hasParams = false;  // `params` is an object
  std::optional<std::string> backendSessionId;
  SessionUpdateKind updateKind = SessionUpdateKind::Unknown;
  MessageMutationKind messageMutation = MessageMutationKind::None;
  json::Value document;

  const json::Value* params() const { return hasParams ? document.find("params") : nullptr; }
};

// Reads and handles at most one line; `deadlineMs` is absolute (monotonic).
Result<void> handleAcpInbound(ProcessClient& client, std::int64_t deadlineMs);

SessionUpdateKind classifySessionUpdate(std::string_view text);
MessageMutationKind mutationOfUpdate(SessionUpdateKind kind);

// Applies a reply without an `error` member by the kind of its request.
Result<void> applyResponseResult(ProcessClient& client, const PendingRequest& request, const json::Value& reply);

// Nothing, one observation, or an error.
Result<std::optional<AgentObservation>> buildAgentObservation(const InboundAcpMessage& message);
// Takes the observation in every outcome.
Result<void> admitSessionObservation(ProcessClient& client, AgentObservation observation);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":-32601,"message":"Method not found"}}
std::string writeMethodNotFound(const AcpRequestId& id);

// Supporting operations, exposed for their tests.
Result<std::optional<std::string>> updateContentText(const json::Value& update);
Result<std::string> jsonValueText(const json::Value& value);
Result<std::string> copyBoundedText(std::string_view text, std::size_t limit);
Result<std::optional<std::string>> firstTextField(const json::Value& object, std::initializer_list<std::string_view> keys);
Result<std::optional<std::string>> firstIdField(const json::Value& object, std::initializer_list<std::string_view> keys);
Result<RuntimeSessionState> runtimeSessionStateFromName(std::string_view name);
Result<std::optional<std::string>> readPromptStopReason(const json::Value& reply);
void clearCurrentAgentMessage(ClientSession& session);

}  // namespace orvex::divida
