// The control envelope: turns one input line into exactly one response
// frame queued on the ControlSession. It checks the JSON-RPC 2.0 envelope in
// a fixed order and answers its faults with the standard JSON-RPC errors,
// enforces the method's capability family and the protocol version, answers
// `hello` itself (no state lock, no durability check) and hands every other
// method to the dispatcher.
//
// Runs on the serve loop's thread. The writers and parsers are pure and
// thread-safe; handleControlMessage takes the output lock only to set and
// clear `busy` and to queue the response, and the dispatcher takes the
// state lock while the output lock is free.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/api/control_session.h"
#include "divida/api/params.h"
#include "divida/api/request_id.h"
#include "divida/base/error.h"

namespace orvex::divida {

// The longest request line, its line feed not counted. Announced by `hello`.
inline constexpr std::size_t kMaxControlMessageBytes = 1048576;

// The longest string id a client may use.
inline constexpr std::size_t kMaxRequestIdBytes = 128;

// An envelope fault and how it is answered.
struct EnvelopeError {
  std::int32_t code;
  std::string_view message;
  std::string_view errorCode;
  bool protocolRange = false;  // adds "minimum_protocol_major":1,"maximum_protocol_major":1
};

inline constexpr EnvelopeError kInvalidRequest{-32600, "Invalid Request", "invalid_request"};
inline constexpr EnvelopeError kParseError{-32700, "Parse error", "invalid_request"};
inline constexpr EnvelopeError kNotification{-32600, "Notifications are not supported.", "invalid_request"};
inline constexpr EnvelopeError kEnvelopeMethodNotFound{-32601, "Method not found", "method_not_found"};
inline constexpr EnvelopeError kInvalidParams{-32602, "Invalid params", "invalid_parameters"};
inline constexpr EnvelopeError kProtocolMajorMismatch{-32001, "Runtime protocol major is incompatible.",
                                                      "incompatible_protocol", true};
inline constexpr EnvelopeError kProtocolMinorMismatch{-32001, "Runtime protocol minor is incompatible.",
                                                      "incompatible_protocol", true};

// Why a request has no usable id.
enum class RequestIdFault {
  Absent,   // no `id` member: a notification
  Invalid,  // any form other than null, an int64 integer or a short plain string
};

// The `id` member of a request object.
std::expected<RequestId, RequestIdFault> parseRequestId(const json::Value& request);

struct ProtocolPair {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// `protocol_major` and `protocol_minor` of a params object: both present,
// JSON integers (no fraction, no exponent), each 0..4294967295.
std::optional<ProtocolPair> readProtocolPair(const json::Value& params);

// {"jsonrpc":"2.0","id":<id>,"result":{"protocol_major":1,"protocol_minor":1,
// "runtime_version":..,"installation_id":..,"capabilities":[..],
// "store_schema_major":..,"limits":{..}}}
std::string writeHelloResult(const ControlSession& session, const RequestId& id);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..,"data":{
// "error_code":..,"retryable":false[,"minimum_protocol_major":1,"maximum_protocol_major":1]}}}
std::string writeEnvelopeError(const RequestId& id, const EnvelopeError& error);

// Answers one line (without its line feed) and queues the answer, or holds
// it back (holdControlMessage) while a change it may have seen waits for
// the serve loop's shared commit, or an earlier answer is held. Errors
// end the serve loop: OutOfMemory (nothing queued), or the session's end
// (the output thread's error, else kSessionEnded) once it is stopping or
// closed. Every fault of the line itself is answered, never returned.
Result<void> handleControlMessage(ControlSession& session, std::string_view line);

}  // namespace orvex::divida
