/*
 * Reads the agent's output one line at a time, parses each line as a JSON-RPC 2.0 frame and
 * classifies it as a response, request or notification, then dispatches it. Responses are matched
 * to pending requests and their results applied: initialize capabilities, session registration,
 * and the end of a prompt. Permission requests are validated, recorded on the client and turned
 * into observations, and any other request is answered with a method-not-found error. Session
 * updates become bounded observations admitted to the matching client session. handleAcpInbound is
 * the entry point, and most failures met while reading or handling a line terminate the process
 * client. All state lives on the ProcessClient and its ClientSession entries.
 */
#include "divida/runtime/acp_inbound.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "common/json/writer.h"
#include "common/sha256.h"

namespace orvex::divida {
namespace {

using Kind = json::Value::Kind;

// Each helper treats a null pointer as not matching, so an absent member reads as false. isTrue
// holds only for a JSON boolean true: "loadSession":1 is false.
bool isObject(const json::Value* value) { return value != nullptr && value->kind() == Kind::Object; }
bool isString(const json::Value* value) { return value != nullptr && value->kind() == Kind::String; }
bool isTrue(const json::Value* value) { return value != nullptr && value->kind() == Kind::Bool && value->asBool(); }

// A JSON number written as a whole decimal that fits a signed 64-bit value.
std::optional<std::int64_t> integerOf(const json::Value* value) {
  if (value == nullptr || value->kind() != Kind::Number) return std::nullopt;
  const std::string& text = value->numberText();
  std::int64_t result = 0;
  // from_chars accepts only a plain decimal that fits the type: "-5" parses, while "1.0", "1e2"
  // and a value above the int64 range are all refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

struct UpdateAlias {
  std::string_view text;
  SessionUpdateKind kind;
};

// Several names share one kind: plan and plan_update map to Plan, and config_option_update and
// current_mode_update both map to ConfigurationUpdate. TurnEnd, AgentMessageChunk, ToolCall and
// ToolCallUpdate also have camel-case spellings. The array size must equal the entry count.
constexpr std::array<UpdateAlias, 24> kUpdateAliases{{
    {"user_message", SessionUpdateKind::UserMessage},
    {"user_message_chunk", SessionUpdateKind::UserMessageChunk},
    {"agent_message", SessionUpdateKind::AgentMessage},
    {"agent_message_chunk", SessionUpdateKind::AgentMessageChunk},
    {"agent_thought", SessionUpdateKind::AgentThought},
    {"agent_thought_chunk", SessionUpdateKind::AgentThoughtChunk},
    {"plan", SessionUpdateKind::Plan},
    {"plan_update", SessionUpdateKind::Plan},
    {"tool_call", SessionUpdateKind::ToolCall},
    {"tool_call_update", SessionUpdateKind::ToolCallUpdate},
    {"tool_call_content_chunk", SessionUpdateKind::ToolCallContentChunk},
    {"state_update", SessionUpdateKind::StateUpdate},
    {"usage_update", SessionUpdateKind::UsageUpdate},
    {"terminal_update", SessionUpdateKind::TerminalUpdate},
    {"terminal_output_chunk", SessionUpdateKind::TerminalOutputChunk},
    {"available_commands_update", SessionUpdateKind::AvailableCommandsUpdate},
    {"config_option_update", SessionUpdateKind::ConfigurationUpdate},
    {"current_mode_update", SessionUpdateKind::ConfigurationUpdate},
    {"session_info_update", SessionUpdateKind::SessionInfoUpdate},
    {"turn_end", SessionUpdateKind::TurnEnd},
    {"TurnEnd", SessionUpdateKind::TurnEnd},
    {"AgentMessageChunk", SessionUpdateKind::AgentMessageChunk},
    {"ToolCall", SessionUpdateKind::ToolCall},
    {"ToolCallUpdate", SessionUpdateKind::ToolCallUpdate},
}};

// ---- Reading one line ----------------------------------------------------

// The next complete line, without its line feed and a carriage return
// before it; a partial line stays buffered. The buffer searches each byte
// once however many calls a long line takes. A call whose deadline has
// passed still takes one chunk that already waits (never more, and never
// waiting for one): else on a slow machine, where the pass has spent its
// millisecond before the read, a long line would never be read.
Result<std::string> takeLine(ProcessClient& client, std::int64_t deadlineMs) {
  LineBuffer& buffer = client.inboundBuffer;
  // Set the first time the deadline is found passed, so exactly one more read is allowed after it.
  bool lateChunkTaken = false;
  while (!buffer.hasLine()) {
    // Checked before each read, so a buffer that already holds more than one frame's worth without
    // a line feed fails as FrameTooLarge instead of reading on.
    if (buffer.size() > kMaxAgentFrameBytes) return fail(Error::FrameTooLarge);
    if (client.stdoutFd < 0) return fail(Error::ProcessLost);
    // For example, with the deadline already past on entry: the first pass sets the flag and reads
    // one chunk; if that still gives no full line, the next pass fails as PumpTimedOut.
    if (deadlineMs <= monotonicMs(client.io)) {
      if (lateChunkTaken) return fail(Error::PumpTimedOut);
      lateChunkTaken = true;
    }
    // Never read past what the buffer may hold, so a line of the largest
    // size followed at once by the next line is not refused.
    std::array<char, kAgentReadChunkBytes> chunk;
    const std::size_t room = std::min(chunk.size(), kMaxInboundBufferBytes - buffer.size());
    auto read = readAgentOutput(client, std::span<char>(chunk.data(), room), deadlineMs);
    if (!read) return std::unexpected(read.error());
    // A read of zero bytes means the agent closed its output, which counts as a lost process.
    if (*read == 0) return fail(Error::ProcessLost);
    if (buffer.size() + *read > kMaxInboundBufferBytes) return fail(Error::FrameTooLarge);
    if (auto appended = appendInboundBytes(client, std::string_view(chunk.data(), *read)); !appended) {
      return std::unexpected(appended.error());
    }
  }
  // Removes one trailing carriage return, so "abc\r" becomes "abc", while a line of just "\r"
  // becomes empty and fails as EmptyFrame.
  std::string line = buffer.takeLine();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return fail(Error::EmptyFrame);
  if (line.size() > kMaxAgentFrameBytes) return fail(Error::FrameTooLarge);
  // An embedded NUL fails the frame before JSON parsing.
  if (line.find('\0') != std::string::npos) return fail(Error::InvalidFrame);
  return line;
}

// ---- Envelope and classification -----------------------------------------

Result<void> validatePermissionLine(const InboundAcpMessage& message) {
  const json::Value* params = message.params();
  if (!message.backendSessionId || params == nullptr) return fail(Error::InvalidPermissionRequest);
  const json::Value* options = params->find("options");
  if (options == nullptr || options->kind() != Kind::Array || options->asArray().empty()) {
    return fail(Error::InvalidPermissionRequest);
  }
  if (options->asArray().size() > kMaxPermissionOptions) return fail(Error::TooManyPermissionOptions);
  std::vector<std::string_view> seen;
  for (const json::Value& option : options->asArray()) {
    if (option.kind() != Kind::Object) return fail(Error::InvalidPermissionRequest);
    const json::Value* optionId = option.find("optionId");
    const json::Value* name = option.find("name");
    const json::Value* kind = option.find("kind");
    if (optionId == nullptr || name == nullptr || kind == nullptr) return fail(Error::InvalidPermissionRequest);
    auto id = readBoundedString(optionId, kMaxPermissionOptionIdBytes);
    if (!id) return std::unexpected(id.error());
    if (auto n = readBoundedString(name, kMaxPermissionOptionNameBytes); !n) return std::unexpected(n.error());
    if (auto k = readBoundedString(kind, kMaxPermissionOptionKindBytes); !k) return std::unexpected(k.error());
    for (const auto earlier : seen) {
      if (earlier == *id) return fail(Error::DuplicatePermissionOption);
    }
    seen.push_back(*id);
  }
  return {};
}

// The kind name is read from sessionUpdate, or from type when that is absent. An unrecognised name
// is classified as Unknown rather than failing; only a content array with more than
// kMaxContentBlocks entries is refused here.
Result<void> classifyUpdateLine(InboundAcpMessage& message) {
  const json::Value* params = message.params();
  if (!message.backendSessionId || params == nullptr) return fail(Error::InvalidFrame);
  const json::Value* update = params->find("update");
  if (!isObject(update)) return fail(Error::InvalidFrame);
  const json::Value* content = update->find("content");
  if (content != nullptr && content->kind() == Kind::Array && content->asArray().size() > kMaxContentBlocks) {
    return fail(Error::TooManyContentBlocks);
  }
  const json::Value* kindText = update->find("sessionUpdate");
  if (kindText == nullptr) kindText = update->find("type");
  if (kindText == nullptr) return fail(Error::InvalidFrame);
  auto text = readBoundedString(kindText, kMaxUpdateKindBytes);
  if (!text) return std::unexpected(text.error());
  message.updateKind = classifySessionUpdate(*text);
  message.messageMutation = mutationOfUpdate(message.updateKind);
  return {};
}

Result<InboundAcpMessage> readEnvelope(json::Value document) {
  if (document.kind() != Kind::Object) return fail(Error::InvalidFrame);
  const json::Value* jsonrpc = document.find("jsonrpc");
  if (!isString(jsonrpc) || jsonrpc->asString() != "2.0") return fail(Error::InvalidFrame);

  InboundAcpMessage message;
  const json::Value* method = document.find("method");
  if (method != nullptr) {
    auto text = readBoundedString(method, kMaxMethodBytes);
    if (!text) return std::unexpected(text.error());
    message.method = std::string(*text);
  }
  if (const json::Value* id = document.find("id"); id != nullptr) {
    // A numeric id must be a whole int64, and a string id must be non-empty and within
    // kMaxStringRequestIdBytes. Any other id, null included, fails as InvalidRequestId.
    if (id->kind() == Kind::Number) {
      const auto integer = integerOf(id);
      if (!integer) return fail(Error::InvalidRequestId);
      message.requestId = *integer;
    } else if (id->kind() == Kind::String && !id->asString().empty() &&
               id->asString().size() <= kMaxStringRequestIdBytes) {
      message.requestId = id->asString();
    } else {
      return fail(Error::InvalidRequestId);
    }
  }
  // The kind follows from which members are present: id and method make a request, id alone a
  // response, and method alone a notification; neither fails.
  if (message.requestId && method != nullptr) {
    message.frameKind = AcpFrameKind::Request;
  } else if (message.requestId) {
    message.frameKind = AcpFrameKind::Response;
  } else if (method != nullptr) {
    message.frameKind = AcpFrameKind::Notification;
  } else {
    return fail(Error::InvalidFrame);
  }
  const bool hasResult = document.find("result") != nullptr;
  const bool hasError = document.find("error") != nullptr;
  // A response must carry exactly one of result and error, while requests and notifications carry
  // neither. {"id":3,"result":{},"error":{}} fails, and so does {"method":"x","result":1}.
  if (message.frameKind == AcpFrameKind::Response ? hasResult == hasError : (hasResult || hasError)) {
    return fail(Error::InvalidFrame);
  }
  const json::Value* params = document.find("params");
  // Params that are not an object count as absent, and an oversized sessionId inside them fails
  // the whole frame.
  message.hasParams = isObject(params);
  if (message.hasParams) {
    if (const json::Value* sessionId = params->find("sessionId"); sessionId != nullptr) {
      auto text = readBoundedString(sessionId, kMaxBackendSessionIdBytes);
      if (!text) return std::unexpected(text.error());
      message.backendSessionId = std::string(*text);
    }
  }
  message.document = std::move(document);

  // Matched by method whatever the frame kind, so a notification named session/request_permission
  // is also validated and later built as a permission observation without an id.
  if (message.method == "session/request_permission") {
    message.updateKind = SessionUpdateKind::PermissionRequest;
    if (auto valid = validatePermissionLine(message); !valid) return std::unexpected(valid.error());
  } else if (message.method == "session/update" || message.method == "session/notification") {
    if (auto classified = classifyUpdateLine(message); !classified) return std::unexpected(classified.error());
  }
  return message;
}

// ---- Observations ---------------------------------------------------------

std::uint64_t accountedSizeOf(const ObservationBody& body) {
  std::uint64_t size = body.backendSessionId.size();
  if (body.stableId) size += body.stableId->size();
  if (body.text) size += body.text->size();
  if (body.stopReason) size += body.stopReason->size();
  if (body.requestIdString) size += body.requestIdString->size();
  if (body.requestIdInteger) size += 8;
  return size;
}

// A missing or non-string stop reason, or one longer than kMaxObservationTextBytes, reads as none.
// Only a string within that size but over kMaxStopReasonBytes, or one holding a NUL, fails.
Result<std::optional<std::string>> boundedStopReason(const json::Value& object) {
  const json::Value* stopReason = object.find("stopReason");
  if (!isString(stopReason) || stopReason->asString().size() > kMaxObservationTextBytes) {
    return std::optional<std::string>();
  }
  auto copy = copyBoundedText(stopReason->asString(), kMaxStopReasonBytes);
  if (!copy) return std::unexpected(copy.error());
  return std::optional<std::string>(std::move(*copy));
}

// Anything unrecognised counts as ExternalMutation. subject.type "command" maps to
// ProcessExecution; for a tool_call subject, edit, delete and move map to FileMutation, execute to
// ProcessExecution and fetch to NetworkAccess. For example, kind "read" stays ExternalMutation.
ApprovalActionKind permissionActionKind(const json::Value& params) {
  const json::Value* subject = params.find("subject");
  if (!isObject(subject)) return ApprovalActionKind::ExternalMutation;
  const json::Value* type = subject->find("type");
  if (!isString(type)) return ApprovalActionKind::ExternalMutation;
  if (type->asString() == "command") return ApprovalActionKind::ProcessExecution;
  if (type->asString() != "tool_call") return ApprovalActionKind::ExternalMutation;
  const json::Value* toolCall = subject->find("toolCall");
  if (!isObject(toolCall)) return ApprovalActionKind::ExternalMutation;
  const json::Value* kind = toolCall->find("kind");
  if (!isString(kind)) return ApprovalActionKind::ExternalMutation;
  const std::string& k = kind->asString();
  if (k == "edit" || k == "delete" || k == "move") return ApprovalActionKind::FileMutation;
  if (k == "execute") return ApprovalActionKind::ProcessExecution;
  if (k == "fetch") return ApprovalActionKind::NetworkAccess;
  return ApprovalActionKind::ExternalMutation;
}

// Params are dereferenced without a check: readEnvelope has already run validatePermissionLine on
// every message with this method, and that refuses missing params.
Result<AgentObservation> buildPermissionObservation(const InboundAcpMessage& message) {
  const json::Value& params = *message.params();
  AgentObservation observation;
  ObservationBody& body = observation.body;
  body.kind = ObservationKind::PermissionRequest;
  body.backendSessionId = message.backendSessionId.value_or(std::string());
  // Sent as a notification, the request has no id to answer; the
  // observation then carries none, and binding it fails later.
  if (message.requestId) {
    if (const auto* number = std::get_if<std::int64_t>(&*message.requestId)) {
      body.requestIdInteger = *number;
    } else {
      body.requestIdString = std::get<std::string>(*message.requestId);
    }
  }
  auto paramsText = jsonValueText(params);
  if (!paramsText) return std::unexpected(paramsText.error());
  // The digest covers the serialized params, so any change to the request's params gives a
  // different binding digest; params too large to serialize within kMaxObservationTextBytes fail
  // first.
  body.permissionBindingDigest = sha256Hex(*paramsText);
  auto text = firstTextField(params, {"title", "description"});
  if (!text) return std::unexpected(text.error());
  body.text = std::move(*text);
  // The stable id is searched in order: params toolCallId, then params requestId, then
  // params.toolCall toolCallId and id, then params.subject.toolCall toolCallId and id; the first
  // string that fits wins.
  auto stable = firstIdField(params, {"toolCallId", "requestId"});
  if (!stable) return std::unexpected(stable.error());
  if (!*stable) {
    if (const json::Value* toolCall = params.find("toolCall"); isObject(toolCall)) {
      stable = firstIdField(*toolCall, {"toolCallId", "id"});
      if (!stable) return std::unexpected(stable.error());
    }
  }
  if (!*stable) {
    if (const json::Value* subject = params.find("subject"); isObject(subject)) {
      if (const json::Value* toolCall = subject->find("toolCall"); isObject(toolCall)) {
        stable = firstIdField(*toolCall, {"toolCallId", "id"});
        if (!stable) return std::unexpected(stable.error());
      }
    }
  }
  body.stableId = std::move(*stable);
  body.approvalActionKind = permissionActionKind(params);
  observation.accountedSize = accountedSizeOf(body);
  // An observation that counts no bytes is refused, as well as one over kMaxObservationBytes.
  if (observation.accountedSize < 1 || observation.accountedSize > kMaxObservationBytes) {
    return fail(Error::ObservationTooLarge);
  }
  return observation;
}

// Unrecognised kinds are kept as Unknown in the record rather than refusing the request.
PermissionOptionKind permissionOptionKindOf(std::string_view text) {
  if (text == "allow_once") return PermissionOptionKind::AllowOnce;
  if (text == "allow_always") return PermissionOptionKind::AllowAlways;
  if (text == "reject_once") return PermissionOptionKind::RejectOnce;
  if (text == "reject_always") return PermissionOptionKind::RejectAlways;
  return PermissionOptionKind::Unknown;
}

// Variant equality, so the integer 1 and the string "1" are different ids.
bool sameRequestId(const AcpRequestId& a, const AcpRequestId& b) { return a == b; }

// Records a validated permission request on the client.
Result<void> registerPermissionRequest(ProcessClient& client, const InboundAcpMessage& message, std::int64_t nowMs) {
  if (!message.requestId) return fail(Error::PermissionRequestMissingId);
  if (!message.backendSessionId) return fail(Error::PermissionSessionMissing);
  if (auto valid = validateBackendSessionId(*message.backendSessionId); !valid) return valid;
  const json::Value* params = message.params();
  const json::Value* options = params == nullptr ? nullptr : params->find("options");
  if (options == nullptr || options->kind() != Kind::Array) return fail(Error::InvalidPermissionRequest);
  // Compared against every record still held, answered or not, and this check runs before any
  // eviction, so an answered record still blocks its id.
  for (const auto& record : client.permissionRequests) {
    if (sameRequestId(record.requestId, *message.requestId)) return fail(Error::DuplicatePermissionRequest);
  }
  PermissionRequestRecord record;
  record.requestId = *message.requestId;
  record.backendSessionId = *message.backendSessionId;
  for (const json::Value& option : options->asArray()) {
    const json::Value* id = option.find("optionId");
    const json::Value* kind = option.find("kind");
    // Checked again here because the record copies these strings out of the options.
    if (!isString(id) || !isString(kind)) return fail(Error::InvalidPermissionRequest);
    record.options.push_back({id->asString(), permissionOptionKindOf(kind->asString())});
  }
  // Saturating, so a now near the int64 maximum gives the maximum deadline instead of overflowing.
  record.deadlineMs = saturatingAddMs(nowMs, kPermissionRequestTimeoutMs);
  // At capacity, the first answered record in insertion order is dropped to make room; if none has
  // been answered, the new request is refused.
  if (client.permissionRequests.size() >= kMaxPermissionRequests) {
    auto answered = std::find_if(client.permissionRequests.begin(), client.permissionRequests.end(),
                                 [](const PermissionRequestRecord& r) { return r.answered; });
    if (answered == client.permissionRequests.end()) return fail(Error::TooManyPendingPermissions);
    client.permissionRequests.erase(answered);
  }
  client.permissionRequests.push_back(std::move(record));
  return {};
}

// ---- Dispatch ---------------------------------------------------------------

Result<void> handleResponse(ProcessClient& client, InboundAcpMessage& message) {
  // Only integer ids can match a pending request, so a response with a string id fails as
  // UnknownResponseId.
  const auto* id = std::get_if<std::int64_t>(&*message.requestId);
  if (id == nullptr) return fail(Error::UnknownResponseId);
  PendingRequest* request = findPendingRequest(client, *id);
  if (request == nullptr) return fail(Error::UnknownResponseId);
  if (request->answered) return fail(Error::DuplicateResponse);
  // An error reply goes to applyFailedReply and is still stored. If applying a result fails, the
  // request is returned before it is marked answered.
  if (readErrorMember(message.document) != nullptr) {
    applyFailedReply(client, *request);
  } else if (auto applied = applyResponseResult(client, *request, message.document); !applied) {
    return applied;
  }
  // Found again after applying, so the store does not rely on the pending-request storage staying
  // in place across the apply calls.
  request = findPendingRequest(client, *id);
  request->reply = std::move(message.document);
  request->answered = true;
  return {};
}

Result<void> handlePermissionRequest(ProcessClient& client, const InboundAcpMessage& message) {
  // A request for a session this client does not know fails as UnknownSession; a quarantined
  // session has its request cancelled instead of recorded.
  const auto index = findClientSession(client.sessions, message.backendSessionId.value_or(std::string()));
  if (!index) return fail(Error::UnknownSession);
  if (client.sessions[*index].replayQuarantine) return cancelPermissionRequest(client, message.requestId);
  const std::int64_t now = monotonicMs(client.io);
  // Registering comes first, so the request id and options are recorded before the observation is
  // built and admitted.
  if (auto registered = registerPermissionRequest(client, message, now); !registered) return registered;
  auto observation = buildPermissionObservation(message);
  if (!observation) return std::unexpected(observation.error());
  return admitSessionObservation(client, std::move(*observation));
}

Result<void> handleNotification(ProcessClient& client, const InboundAcpMessage& message) {
  // The quarantine check runs only for a known session id. An unknown one goes on and fails in
  // admitSessionObservation, and a message with no id fails there on id validation.
  if (message.backendSessionId) {
    const auto index = findClientSession(client.sessions, *message.backendSessionId);
    if (index && client.sessions[*index].replayQuarantine) return {};
  }
  auto observation = buildAgentObservation(message);
  if (!observation) return std::unexpected(observation.error());
  // No params or no update object means nothing to observe, and the notification is dropped.
  if (!*observation) return {};
  return admitSessionObservation(client, std::move(**observation));
}

Result<void> readAndHandleLine(ProcessClient& client, std::int64_t deadlineMs, bool& endsAgent) {
  auto line = takeLine(client, deadlineMs);
  if (!line) {
    // A timeout only means no full line arrived yet, so it leaves the agent running.
    if (line.error() == Error::PumpTimedOut) endsAgent = false;
    return std::unexpected(line.error());
  }
  // Duplicate keys are refused so that every member read by the lookups above has a single value.
  auto document = json::parse(*line, {.valueLimit = kMaxAgentFrameBytes, .rejectDuplicateKeys = true});
  if (!document) return fail(fromJsonError(document.error()));
  auto message = readEnvelope(std::move(*document));
  if (!message) return std::unexpected(message.error());
  switch (message->frameKind) {
    case AcpFrameKind::Response:
      return handleResponse(client, *message);
    case AcpFrameKind::Request:
      // Every other request is answered with JSON-RPC -32601.
      if (message->updateKind == SessionUpdateKind::PermissionRequest) return handlePermissionRequest(client, *message);
      // The writer ends the agent itself when the answer cannot be written.
      endsAgent = false;
      return writeFrameToAgent(client, writeMethodNotFound(*message->requestId));
    case AcpFrameKind::Notification:
      return handleNotification(client, *message);
  }
  return {};
}

// ---- Reply results ----------------------------------------------------------

Result<void> applyInitializeResult(ProcessClient& client, const json::Value& reply) {
  // Needs an offer to have been made. The version must be a whole integer no greater than the
  // offer, and 1 or 2. Offered 1 and answered 2 gives ProtocolVersionExceedsOffer; offered 3 and
  // answered 3 gives UnsupportedProtocolVersion.
  if (!client.offerMade) return fail(Error::InitializeOfferMissing);
  const json::Value* result = reply.find("result");
  if (!isObject(result)) return fail(Error::InvalidInitializeResult);
  const json::Value* versionValue = result->find("protocolVersion");
  if (versionValue == nullptr) return fail(Error::InvalidInitializeResult);
  const auto version = integerOf(versionValue);
  if (!version) return fail(Error::InvalidInteger);
  if (*version > static_cast<std::int64_t>(client.offeredProtocolVersion)) {
    return fail(Error::ProtocolVersionExceedsOffer);
  }
  if (*version != 1 && *version != 2) return fail(Error::UnsupportedProtocolVersion);

  AgentCapabilities caps;
  caps.protocolVersion = static_cast<std::uint8_t>(*version);
  // Version 1 always has sessions; version 2 gains them only from a session object below.
  caps.sessions = *version == 1;
  if (const json::Value* authMethods = result->find("authMethods"); authMethods != nullptr) {
    if (authMethods->kind() != Kind::Array) return fail(Error::InvalidInitializeResult);
    // An empty authMethods array means no authentication is needed; any other kind of value fails.
    caps.authMethods = !authMethods->asArray().empty();
  }
  // Version 1 reads agentCapabilities and version 2 reads capabilities; when it is absent, every
  // flag but sessions stays off.
  const json::Value* object = result->find(*version == 1 ? "agentCapabilities" : "capabilities");
  if (object != nullptr) {
    if (!isObject(object)) return fail(Error::InvalidInitializeResult);
    auto member = [](const json::Value* parent, std::string_view key) -> const json::Value* {
      return isObject(parent) ? parent->find(key) : nullptr;
    };
    if (*version == 1) {
      // In version 1 loadSession and the prompt flags must be boolean true, while resume, close
      // and list need an object: "resume":{} counts, "resume":true does not.
      caps.loadSession = isTrue(object->find("loadSession"));
      const json::Value* prompt = object->find("promptCapabilities");
      caps.image = isTrue(member(prompt, "image"));
      caps.audio = isTrue(member(prompt, "audio"));
      caps.embeddedContext = isTrue(member(prompt, "embeddedContext"));
      caps.mcpHttp = isTrue(member(object->find("mcpCapabilities"), "http"));
      const json::Value* session = object->find("sessionCapabilities");
      caps.resume = isObject(member(session, "resume"));
      caps.close = isObject(member(session, "close"));
      caps.list = isObject(member(session, "list"));
    } else {
      const json::Value* session = object->find("session");
      if (isObject(session)) {
        // A version 2 session object turns on sessions, list, resume and close together; its
        // prompt and mcp entries count only when they are objects.
        caps.sessions = caps.list = caps.resume = caps.close = true;
        caps.deleteSession = isObject(session->find("delete"));
        const json::Value* prompt = session->find("prompt");
        caps.image = isObject(member(prompt, "image"));
        caps.audio = isObject(member(prompt, "audio"));
        caps.embeddedContext = isObject(member(prompt, "embeddedContext"));
        const json::Value* mcp = session->find("mcp");
        caps.mcpStdio = isObject(member(mcp, "stdio"));
        caps.mcpHttp = isObject(member(mcp, "http"));
      } else if (session != nullptr && !session->isNull() && session->kind() != Kind::Bool) {
        return fail(Error::InvalidInitializeResult);
      }
    }
    // The outside agent's own multiplexing key is not known here, so only
    // ours is read.
    const json::Value* multiplexing = object->find("_orvexMultiplexing");
    // Our own multiplexing flag counts when it is true or an object.
    caps.multiplexing = isTrue(multiplexing) || isObject(multiplexing);
  }
  // Stored only after every check has passed, so a refused reply leaves client.capabilities as it
  // was.
  caps.initialized = true;
  client.capabilities = caps;
  return {};
}

Result<ClientSession*> sessionOfRequest(ProcessClient& client, const PendingRequest& request) {
  // The request must carry the session id it was sent for, and that session must still be
  // registered.
  if (!request.session) return fail(Error::SessionIdMissing);
  const auto index = findClientSession(client.sessions, *request.session);
  if (!index) return fail(Error::UnknownSession);
  return &client.sessions[*index];
}

}  // namespace

// Exact, case-sensitive match; an unknown name gives Unknown, which later becomes a ProtocolFault
// observation.
SessionUpdateKind classifySessionUpdate(std::string_view text) {
  for (const auto& alias : kUpdateAliases) {
    if (alias.text == text) return alias.kind;
  }
  return SessionUpdateKind::Unknown;
}

// Whole messages replace their stored text, chunks append to it, and every other kind changes no
// message.
MessageMutationKind mutationOfUpdate(SessionUpdateKind kind) {
  switch (kind) {
    case SessionUpdateKind::UserMessage:
    case SessionUpdateKind::AgentMessage:
    case SessionUpdateKind::AgentThought:
      return MessageMutationKind::Upsert;
    case SessionUpdateKind::UserMessageChunk:
    case SessionUpdateKind::AgentMessageChunk:
    case SessionUpdateKind::AgentThoughtChunk:
      return MessageMutationKind::Append;
    default:
      return MessageMutationKind::None;
  }
}

Result<void> handleAcpInbound(ProcessClient& client, std::int64_t deadlineMs) {
  // A failed owner check or an already lost client returns before anything is read, and does not
  // terminate.
  if (auto owner = checkProcessOwner(client); !owner) return owner;
  if (client.lost) return fail(Error::ProcessLost);
  bool endsAgent = true;
  auto handled = readAndHandleLine(client, deadlineMs, endsAgent);
  // The termination result is ignored, so the caller always sees the error of the line itself.
  if (!handled && endsAgent) (void)terminateProcessClient(client);
  return handled;
}

Result<void> applyResponseResult(ProcessClient& client, const PendingRequest& request, const json::Value& reply) {
  switch (request.kind) {
    case PendingRequestKind::Initialize:
      return applyInitializeResult(client, reply);
    case PendingRequestKind::SessionNew: {
      // The result must name a session. It is registered in Ready and gets a SessionReady
      // observation; the index lookup cannot miss right after a successful registration.
      auto id = readSessionIdFromResult(reply);
      if (!id) return std::unexpected(id.error());
      if (!*id) return fail(Error::SessionIdMissing);
      const std::string sessionId(**id);
      if (auto registered = registerClientSession(client, sessionId, RuntimeSessionState::Ready); !registered) {
        return registered;
      }
      ClientSession& session = client.sessions[*findClientSession(client.sessions, sessionId)];
      return queueReplyObservation(session, ObservationKind::SessionReady, RuntimeSessionState::Ready, std::nullopt);
    }
    case PendingRequestKind::SessionLoad:
    case PendingRequestKind::SessionResume: {
      // The result's sessionId is only validated; the session updated is the one recorded on the
      // request.
      if (auto id = readSessionIdFromResult(reply); !id) return std::unexpected(id.error());
      auto session = sessionOfRequest(client, request);
      if (!session) return std::unexpected(session.error());
      (*session)->state = RuntimeSessionState::Ready;
      // A quarantined session becomes Ready without any observation, so nothing of its replay
      // reaches the session's observations.
      if ((*session)->replayQuarantine) return {};
      return queueReplyObservation(**session, ObservationKind::SessionReady, RuntimeSessionState::Ready,
                                   std::nullopt);
    }
    case PendingRequestKind::SessionClose: {
      if (auto id = readSessionIdFromResult(reply); !id) return std::unexpected(id.error());
      auto session = sessionOfRequest(client, request);
      if (!session) return std::unexpected(session.error());
      (*session)->closeFlag = false;
      (*session)->state = RuntimeSessionState::Closed;
      return {};
    }
    case PendingRequestKind::SessionPrompt: {
      auto session = sessionOfRequest(client, request);
      if (!session) return std::unexpected(session.error());
      // A version 2 turn ends with its turn_end update, not with this reply.
      if (!client.capabilities.initialized || client.capabilities.protocolVersion != 1) return {};
      // A missing result or stop reason still ends the turn, with no stop reason.
      auto stopReason = readPromptStopReason(reply);
      if (!stopReason) return std::unexpected(stopReason.error());
      ClientSession& s = **session;
      s.openPrompt = false;
      s.state = RuntimeSessionState::Idle;
      // Cancellation is confirmed only when it was requested and the stop reason is exactly
      // "cancelled"; any other reason leaves the cancellation fields as they were.
      if (s.cancellationRequested && *stopReason == "cancelled") {
        s.cancellationConfirmed = true;
        s.cancellationPending = false;
        s.cancellationDeadlineMs = 0;
      }
      auto queued = queueReplyObservation(s, ObservationKind::State, RuntimeSessionState::Idle, *stopReason);
      if (!queued) return queued;
      // Cleared only after the Idle observation is queued, so the next turn's agent message gets
      // an id of its own; a failed queue keeps the current id.
      clearCurrentAgentMessage(s);
      return {};
    }
  }
  return {};
}

Result<std::optional<std::string>> readPromptStopReason(const json::Value& reply) {
  // A missing result or a missing stopReason gives no stop reason; a result that is not an object
  // fails.
  const json::Value* result = reply.find("result");
  if (result == nullptr) return std::optional<std::string>();
  if (!isObject(result)) return fail(Error::InvalidPromptResult);
  const json::Value* stopReason = result->find("stopReason");
  if (stopReason == nullptr) return std::optional<std::string>();
  auto text = readBoundedString(stopReason, kMaxStopReasonBytes);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::string(*text));
}

void clearCurrentAgentMessage(ClientSession& session) { session.currentAgentMessageId.reset(); }

std::string writeMethodNotFound(const AcpRequestId& id) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  // Echoes the request's id in its own type: for id 7 the line is
  // {"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}}.
  if (const auto* number = std::get_if<std::int64_t>(&id)) {
    json::appendInt(line, *number);
  } else {
    json::appendQuoted(line, std::get<std::string>(id));
  }
  line += R"(,"error":{"code":-32601,"message":"Method not found"}})";
  return line;
}

Result<std::string> copyBoundedText(std::string_view text, std::size_t limit) {
  // Oversized text and text holding a NUL both fail with the same ObservationTooLarge.
  if (text.size() > limit || text.find('\0') != std::string_view::npos) return fail(Error::ObservationTooLarge);
  return std::string(text);
}

Result<std::string> jsonValueText(const json::Value& value) {
  std::string text = json::serialize(value);
  if (text.size() > kMaxObservationTextBytes) return fail(Error::ObservationTooLarge);
  return text;
}

// The first key holding a string within kMaxObservationTextBytes wins, and other values are
// skipped rather than failing: {"title":5,"description":"d"} gives "d". A chosen string that holds
// a NUL still fails.
Result<std::optional<std::string>> firstTextField(const json::Value& object,
                                                  std::initializer_list<std::string_view> keys) {
  if (object.kind() != Kind::Object) return std::optional<std::string>();
  for (const auto key : keys) {
    const json::Value* member = object.find(key);
    if (!isString(member) || member->asString().size() > kMaxObservationTextBytes) continue;
    auto copy = copyBoundedText(member->asString(), kMaxObservationTextBytes);
    if (!copy) return std::unexpected(copy.error());
    return std::optional<std::string>(std::move(*copy));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> firstIdField(const json::Value& object,
                                                std::initializer_list<std::string_view> keys) {
  auto text = firstTextField(object, keys);
  // Unlike firstTextField, a chosen value longer than kMaxObservationIdBytes fails instead of
  // moving on to the next key.
  if (text && *text && (*text)->size() > kMaxObservationIdBytes) return fail(Error::ObservationTooLarge);
  return text;
}

Result<RuntimeSessionState> runtimeSessionStateFromName(std::string_view name) {
  const auto& names = records::EnumNames<RuntimeSessionState>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The position in EnumNames becomes the enum value, so the names must stay in enumerator
    // order.
    if (names[i] == name) return static_cast<RuntimeSessionState>(i);
  }
  return fail(Error::InvalidRuntimeState);
}

Result<std::optional<std::string>> updateContentText(const json::Value& update) {
  using Text = std::optional<std::string>;
  // A top-level text wins; oversized text is skipped and the content member is tried next.
  if (const json::Value* text = update.find("text"); isString(text) && text->asString().size() <= kMaxObservationTextBytes) {
    auto copy = copyBoundedText(text->asString(), kMaxObservationTextBytes);
    if (!copy) return std::unexpected(copy.error());
    return Text(std::move(*copy));
  }
  const json::Value* content = update.find("content");
  // With no content, the text falls back to title, name, status and then output.
  if (content == nullptr) return firstTextField(update, {"title", "name", "status", "output"});
  switch (content->kind()) {
    case Kind::String: {
      auto copy = copyBoundedText(content->asString(), kMaxObservationTextBytes);
      if (!copy) return std::unexpected(copy.error());
      return Text(std::move(*copy));
    }
    case Kind::Object: {
      const json::Value* text = content->find("text");
      if (isString(text) && text->asString().size() <= kMaxObservationTextBytes) {
        auto copy = copyBoundedText(text->asString(), kMaxObservationTextBytes);
        if (!copy) return std::unexpected(copy.error());
        return Text(std::move(*copy));
      }
      auto whole = jsonValueText(*content);
      if (!whole) return std::unexpected(whole.error());
      return Text(std::move(*whole));
    }
    // An array whose blocks all have string text is joined: [{"text":"a"},{"text":"b"}] gives
    // "ab". Any other block, or a join that is empty, falls back to the whole array serialized as
    // JSON.
    case Kind::Array: {
      std::string joined;
      bool allText = !content->asArray().empty();
      for (const json::Value& block : content->asArray()) {
        const json::Value* text = block.kind() == Kind::Object ? block.find("text") : nullptr;
        if (!isString(text) || text->asString().size() > kMaxObservationTextBytes) {
          allText = false;
          break;
        }
        // Block texts are joined as they are, NUL bytes included.
        if (joined.size() + text->asString().size() > kMaxObservationTextBytes) {
          return fail(Error::ObservationTooLarge);
        }
        joined += text->asString();
      }
      if (allText && !joined.empty()) return Text(std::move(joined));
      auto whole = jsonValueText(*content);
      if (!whole) return std::unexpected(whole.error());
      return Text(std::move(*whole));
    }
    default:
      // Numbers, booleans and null as content give no text.
      return Text();
  }
}

Result<std::optional<AgentObservation>> buildAgentObservation(const InboundAcpMessage& message) {
  using Built = std::optional<AgentObservation>;
  // Permission requests sent as notifications are built here too, without a request id.
  if (message.updateKind == SessionUpdateKind::PermissionRequest) {
    auto permission = buildPermissionObservation(message);
    if (!permission) return std::unexpected(permission.error());
    return Built(std::move(*permission));
  }
  const json::Value* params = message.params();
  if (params == nullptr) return Built();
  const json::Value* update = params->find("update");
  if (update == nullptr) return Built();
  if (update->kind() != Kind::Object) return fail(Error::InvalidSessionUpdate);

  AgentObservation observation;
  ObservationBody& body = observation.body;
  body.backendSessionId = message.backendSessionId.value_or(std::string());
  body.messageMutation = message.messageMutation;
  // The stable id is taken from messageId, toolCallId, planId or terminalId, whichever comes
  // first.
  auto stable = firstIdField(*update, {"messageId", "toolCallId", "planId", "terminalId"});
  if (!stable) return std::unexpected(stable.error());
  body.stableId = std::move(*stable);

  auto setContentText = [&]() -> Result<void> {
    auto text = updateContentText(*update);
    if (!text) return std::unexpected(text.error());
    body.text = std::move(*text);
    return {};
  };
  auto setJsonText = [&]() -> Result<void> {
    auto text = jsonValueText(*update);
    if (!text) return std::unexpected(text.error());
    body.text = std::move(*text);
    return {};
  };
  auto setStopReason = [&]() -> Result<void> {
    auto stopReason = boundedStopReason(*update);
    if (!stopReason) return std::unexpected(stopReason.error());
    body.stopReason = std::move(*stopReason);
    return {};
  };

  // Starts as success, so cases that set no filler, ToolCall and Unknown, pass the check below.
  Result<void> filled;
  switch (message.updateKind) {
    case SessionUpdateKind::UserMessage:
    case SessionUpdateKind::UserMessageChunk:
      body.kind = ObservationKind::UserMessageAck;
      filled = setContentText();
      break;
    case SessionUpdateKind::AgentMessage:
    case SessionUpdateKind::AgentMessageChunk:
      body.kind = ObservationKind::AgentMessage;
      filled = setContentText();
      break;
    case SessionUpdateKind::AgentThought:
    case SessionUpdateKind::AgentThoughtChunk:
      body.kind = ObservationKind::Thought;
      filled = setContentText();
      break;
    case SessionUpdateKind::Plan:
      body.kind = ObservationKind::Plan;
      filled = setContentText();
      break;
    case SessionUpdateKind::ToolCall: {
      body.kind = ObservationKind::ToolCall;
      // A tool call's text comes only from its title, name or status, never from its content.
      auto text = firstTextField(*update, {"title", "name", "status"});
      if (!text) return std::unexpected(text.error());
      body.text = std::move(*text);
      break;
    }
    case SessionUpdateKind::ToolCallUpdate:
    case SessionUpdateKind::ToolCallContentChunk:
      body.kind = ObservationKind::ToolCallUpdate;
      filled = setContentText();
      break;
    case SessionUpdateKind::StateUpdate: {
      body.kind = ObservationKind::State;
      // A state update must name a RuntimeSessionState exactly; an unknown name fails the update.
      const json::Value* state = update->find("state");
      if (!isString(state) || state->asString().size() > kMaxObservationTextBytes) {
        return fail(Error::InvalidStateUpdate);
      }
      auto parsed = runtimeSessionStateFromName(state->asString());
      if (!parsed) return std::unexpected(parsed.error());
      body.state = *parsed;
      filled = setStopReason();
      break;
    }
    case SessionUpdateKind::UsageUpdate:
      body.kind = ObservationKind::Usage;
      filled = setJsonText();
      break;
    case SessionUpdateKind::TerminalUpdate:
    case SessionUpdateKind::TerminalOutputChunk:
      body.kind = ObservationKind::DisplayTerminal;
      filled = setContentText();
      break;
    case SessionUpdateKind::AvailableCommandsUpdate:
      body.kind = ObservationKind::AvailableCommands;
      filled = setJsonText();
      break;
    case SessionUpdateKind::ConfigurationUpdate:
    case SessionUpdateKind::SessionInfoUpdate:
      body.kind = ObservationKind::ConfigurationUpdate;
      filled = setJsonText();
      break;
    // A turn end is recorded as a move to Idle, carrying its stop reason.
    case SessionUpdateKind::TurnEnd:
      body.kind = ObservationKind::State;
      body.state = RuntimeSessionState::Idle;
      filled = setStopReason();
      break;
    case SessionUpdateKind::PermissionRequest:
    case SessionUpdateKind::Unknown:
      body.kind = ObservationKind::ProtocolFault;
      // The fixed text keeps an unknown update's size above zero, so it is stored as a fault
      // instead of being refused.
      body.text = "ignored_unknown_session_update";
      break;
  }
  if (!filled) return std::unexpected(filled.error());
  observation.accountedSize = accountedSizeOf(body);
  if (observation.accountedSize < 1 || observation.accountedSize > kMaxObservationBytes) {
    return fail(Error::ObservationTooLarge);
  }
  return Built(std::move(observation));
}

Result<void> admitSessionObservation(ProcessClient& client, AgentObservation observation) {
  ObservationBody& body = observation.body;
  // The id is validated here because the builders copy it without checking it.
  if (auto valid = validateBackendSessionId(body.backendSessionId); !valid) return valid;
  const auto index = findClientSession(client.sessions, body.backendSessionId);
  if (!index) return fail(Error::UnknownSession);
  ClientSession& session = client.sessions[*index];
  if (session.replayQuarantine) return {};

  if (body.kind == ObservationKind::AgentMessage) {
    if (!client.capabilities.initialized) return fail(Error::RuntimeNotInitialized);
    const std::uint64_t before = body.stableId ? body.stableId->size() : 0;
    // All chunks of one message share a single id. A current id overrides the agent's own, a first
    // message that brings an id makes it current, and otherwise one is made from the counter: at
    // counter 0 the id is "orvex-acp-agent-result-0" and the counter becomes 1.
    if (session.currentAgentMessageId) {
      body.stableId = session.currentAgentMessageId;
    } else if (body.stableId) {
      session.currentAgentMessageId = body.stableId;
    } else {
      if (session.agentMessageCounter == std::numeric_limits<std::uint64_t>::max()) {
        return fail(Error::RuntimeMessageIdentityExhausted);
      }
      std::string id = "orvex-acp-agent-result-" + std::to_string(session.agentMessageCounter);
      ++session.agentMessageCounter;
      session.currentAgentMessageId = id;
      body.stableId = std::move(id);
    }
    if (session.agentMessageOffsetCounter == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::RuntimeMessageOffsetExhausted);
    }
    // The offset is the counter before it is incremented; the increment happens only after a
    // successful append, so a failed append uses no offset.
    body.revisionOrOffset = session.agentMessageOffsetCounter;
    // Adjusted for the id that was swapped in: with no agent id, the 24-byte synthesized id adds
    // 24.
    observation.accountedSize = observation.accountedSize - before + body.stableId->size();
  }
  // A pending permission request puts the session in RequiresAction.
  if (body.kind == ObservationKind::PermissionRequest) session.state = RuntimeSessionState::RequiresAction;
  if (body.kind == ObservationKind::State && body.state) {
    session.state = *body.state;
    // A move to Idle closes the open prompt and confirms a requested cancellation by the same rule
    // as a prompt reply.
    if (*body.state == RuntimeSessionState::Idle) {
      session.openPrompt = false;
      if (session.cancellationRequested && body.stopReason == "cancelled") {
        session.cancellationConfirmed = true;
        session.cancellationPending = false;
        session.cancellationDeadlineMs = 0;
      }
    }
  }
  // Both values are read before the append, so the steps after it do not depend on what the append
  // does with the observation.
  const ObservationKind kind = body.kind;
  const bool idle = kind == ObservationKind::State && body.state == RuntimeSessionState::Idle;
  if (auto appended = appendObservation(session, observation); !appended) return appended;
  if (kind == ObservationKind::AgentMessage) ++session.agentMessageOffsetCounter;
  // Idle ends the current agent message, so the next turn's message gets a new id.
  if (idle) clearCurrentAgentMessage(session);
  return {};
}

}  // namespace orvex::divida
