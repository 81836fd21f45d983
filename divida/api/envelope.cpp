/*
 * Validates one control line in a fixed order and turns it into exactly one answer: length, JSON
 * syntax, object shape, jsonrpc version, method string, id, the session's capability families,
 * params object, then the protocol pair. hello is answered here from the session's configuration;
 * every other method goes to dispatchRequest with the parsed id and params. handleControlMessage
 * wraps this between beginControlMessage and finishing, holding or abandoning the message, and
 * turns an allocation failure anywhere in answerLine into OutOfMemory. The parse and write helpers
 * keep no state and are shared with the tests.
 */
#include "divida/api/envelope.h"

#include <charconv>
#include <new>
#include <utility>

#include "common/json/writer.h"
#include "divida/api/dispatcher.h"
#include "divida/api/error_map.h"
#include "divida/api/method_table.h"
#include "divida/runs/event_subscription.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kHelloMethod = "hello";

// The outcome of one line, carrying its id so handleControlMessage can queue or hold it. Only the
// dispatcher sets awaitsCommit and settlement, so refusals and hello leave at once unless an
// earlier answer is held.
struct Answer {
  RequestId id;
  std::string response;
  bool awaitsCommit = false;  // a change it may have seen is not yet durable
  HeldSettlement settlement = {};
};

Answer refuse(RequestId id, const EnvelopeError& error) {
  std::string response = writeEnvelopeError(id, error);
  return {std::move(id), std::move(response)};
}

// Bytes a string id may use: ASCII letters, digits and - . : _; any other byte, any non-ASCII byte
// included, makes the id invalid.
bool isIdByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The value of a JSON number written as a plain integer (no fraction, no
// exponent) that fits T; nothing otherwise.
template <typename T>
std::optional<T> plainInteger(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = value.numberText();
  // Integral spellings such as 1.0 or 1e2 are refused by their text, before any conversion.
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  T result{};
  // from_chars refuses a leading plus, an out-of-range value (4294967296 for uint32) and, for an
  // unsigned T, any minus sign; trailing text fails the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

bool isString(const json::Value* value) { return value != nullptr && value->kind() == json::Value::Kind::String; }

// Steps 2 to 12 of a control message: the envelope checks, then `hello` or
// the dispatcher. Envelope faults found before the id is read are answered
// with a null id, also when the line carried one.
Result<Answer> answerLine(const ControlSession& session, std::string_view line) {
  // Checked before parsing, so an oversized line is never parsed; it is refused with a null id
  // whatever it holds.
  if (line.size() > kMaxControlMessageBytes) return refuse(nullptr, kInvalidRequest);

  auto parsed = json::parse(line, {.valueLimit = kMaxControlMessageBytes, .rejectDuplicateKeys = true});
  if (!parsed) {
    // Only running out of memory escapes as an error, which ends the serve loop; every other parse
    // fault is answered with -32700.
    if (parsed.error() == json::JsonError::OutOfMemory) return fail(Error::OutOfMemory);
    return refuse(nullptr, kParseError);
  }
  const json::Value& request = *parsed;
  if (request.kind() != json::Value::Kind::Object) return refuse(nullptr, kInvalidRequest);
  const json::Value* jsonrpc = request.find("jsonrpc");
  if (!isString(jsonrpc) || jsonrpc->asString() != "2.0") return refuse(nullptr, kInvalidRequest);
  const json::Value* method = request.find("method");
  if (!isString(method)) return refuse(nullptr, kInvalidRequest);
  auto id = parseRequestId(request);
  // A missing id marks a notification, which is refused. Like the faults before it, it is answered
  // with a null id, since no usable id exists.
  if (!id) return refuse(nullptr, id.error() == RequestIdFault::Absent ? kNotification : kInvalidRequest);

  const std::string& name = method->asString();
  const bool hello = name == kHelloMethod;
  // Names outside the session's enabled families, unknown names included, are refused with the
  // request's id before params are read, and so before the durability latch.
  if (!hello && !isMethodEnabled(session.capabilities, name)) return refuse(std::move(*id), kEnvelopeMethodNotFound);
  const json::Value* params = request.find("params");
  if (params == nullptr || params->kind() != json::Value::Kind::Object) return refuse(std::move(*id), kInvalidParams);
  const auto pair = readProtocolPair(*params);
  if (!pair) return refuse(std::move(*id), kInvalidParams);
  // The major must match exactly; any minor up to kProtocolMinor passes, older ones included.
  if (pair->major != kProtocolMajor) return refuse(std::move(*id), kProtocolMajorMismatch);
  if (pair->minor > kProtocolMinor) return refuse(std::move(*id), kProtocolMinorMismatch);

  // hello needs no daemon context, state lock or durability check, so it is answered even after
  // durability is lost.
  if (hello) {
    std::string response = writeHelloResult(session, *id);
    return Answer{std::move(*id), std::move(response)};
  }
  // A session without a daemon context serves only hello.
  if (session.context == nullptr) return refuse(std::move(*id), kEnvelopeMethodNotFound);
  auto dispatched = dispatchRequest(*session.context, *id, name, *params);
  if (!dispatched) return fail(dispatched.error());
  return Answer{std::move(*id), std::move(dispatched->response), dispatched->awaitsCommit, dispatched->settlement};
}

}  // namespace

// Accepts null, a plain integer within int64, or a string of 1 to kMaxRequestIdBytes id bytes.
// Escapes are already decoded by the parser, so an escaped letter counts as that letter. Every
// other form is Invalid; only a missing member is Absent.
std::expected<RequestId, RequestIdFault> parseRequestId(const json::Value& request) {
  const json::Value* id = request.find("id");
  if (id == nullptr) return std::unexpected(RequestIdFault::Absent);
  switch (id->kind()) {
    case json::Value::Kind::Null:
      return RequestId(nullptr);
    case json::Value::Kind::Number:
      if (auto n = plainInteger<std::int64_t>(*id)) return RequestId(*n);
      break;
    case json::Value::Kind::String: {
      const std::string& text = id->asString();
      if (text.empty() || text.size() > kMaxRequestIdBytes) break;
      for (char c : text) {
        if (!isIdByte(c)) return std::unexpected(RequestIdFault::Invalid);
      }
      return RequestId(text);
    }
    default:
      break;
  }
  return std::unexpected(RequestIdFault::Invalid);
}

std::optional<ProtocolPair> readProtocolPair(const json::Value& params) {
  const json::Value* major = params.find("protocol_major");
  const json::Value* minor = params.find("protocol_minor");
  if (major == nullptr || minor == nullptr) return std::nullopt;
  // Each value must fit uint32, so negatives and 4294967296 fail; a null or string value gives
  // nullopt as well.
  const auto majorValue = plainInteger<std::uint32_t>(*major);
  const auto minorValue = plainInteger<std::uint32_t>(*minor);
  if (!majorValue || !minorValue) return std::nullopt;
  return ProtocolPair{*majorValue, *minorValue};
}

std::string writeHelloResult(const ControlSession& session, const RequestId& id) {
  std::string out;
  json::Writer w(out);
  beginResponse(w, id);
  w.key("result");
  w.beginObject();
  w.key("protocol_major");
  w.uinteger(kProtocolMajor);
  w.key("protocol_minor");
  w.uinteger(kProtocolMinor);
  w.key("runtime_version");
  w.text(session.runtimeVersion);
  w.key("installation_id");
  w.text(session.installationId);
  w.key("capabilities");
  w.beginArray();
  // Capabilities are written in the session's own order, not sorted.
  for (std::uint8_t kind : session.capabilities) {
    // Start-up validates the kinds; an unknown one is left out rather than
    // read past the name table.
    if (kind < kCapabilityNames.size()) w.quoted(kCapabilityNames[kind]);
  }
  w.endArray();
  w.key("store_schema_major");
  w.uinteger(session.storeSchemaMajor);
  w.key("limits");
  w.beginObject();
  w.key("max_control_message_bytes");
  w.uinteger(kMaxControlMessageBytes);
  w.key("max_active_runs");
  w.uinteger(session.maxActiveRuns);
  w.key("max_queued_tasks");
  w.uinteger(session.maxQueuedTasks);
  w.key("max_cold_starts");
  w.uinteger(session.maxColdStarts);
  w.key("max_event_page_records");
  w.uinteger(session.maxEventPageRecords);
  w.key("max_snapshot_records");
  w.uinteger(session.maxSnapshotRecords);
  w.key("max_event_stream_frame_bytes");
  w.uinteger(kMaxStreamFrameBytes);
  w.key("max_event_queue_records");
  w.uinteger(kMaxOutboxFrames);
  w.key("max_event_queue_bytes");
  w.uinteger(kMaxOutboxBytes);
  w.endObject();
  w.endObject();
  w.endObject();
  return out;
}

// protocolRange adds kProtocolMajor as both announced bounds; the other envelope errors carry no
// range.
std::string writeEnvelopeError(const RequestId& id, const EnvelopeError& error) {
  return writeErrorResponse(id, error.code, error.message, error.errorCode,
                            error.protocolRange ? std::optional<std::uint32_t>(kProtocolMajor) : std::nullopt);
}

Result<void> handleControlMessage(ControlSession& session, std::string_view line) {
  // A session that is stopping or closed refuses the line here with the session's end error,
  // before anything is parsed.
  if (auto begun = beginControlMessage(session); !begun) return begun;
  auto answer = [&]() -> Result<Answer> {
    // Any std::bad_alloc thrown while parsing, dispatching or writing becomes OutOfMemory here.
    try {
      return answerLine(session, line);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }();
  if (!answer) {
    // The begun message ends with nothing queued, and the error then ends the serve loop.
    abandonControlMessage(session);
    return fail(answer.error());
  }
  // Answers leave in the order their requests came, and none before the
  // commit of what it may have seen: behind one held answer, all wait.
  if (answer->awaitsCommit || !session.held.empty()) {
    return holdControlMessage(session, std::move(answer->id), std::move(answer->response), answer->settlement);
  }
  return finishControlMessage(session, answer->id, std::move(answer->response));
}

}  // namespace orvex::divida
