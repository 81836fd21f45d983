// The control API's error code map: every named error becomes a JSON-RPC
// code and a stable `error_code` text; whatever the map does not name is
// -32000 "runtime_failure". Thread-safe, pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/api/request_id.h"
#include "divida/base/error.h"

namespace orvex::divida {

struct RpcCode {
  std::int32_t code;
  std::string_view errorCode;  // always a literal: the map's texts outlive every response

  bool operator==(const RpcCode&) const = default;
};

// Codes the dispatcher and the method arms write directly, not through the map.
inline constexpr RpcCode kMethodNotFound{-32601, "method_not_found"};
inline constexpr RpcCode kDurabilityUnavailable{-32060, "durability_unavailable"};
inline constexpr RpcCode kInvalidParameters{-32602, "invalid_parameters"};
inline constexpr RpcCode kIncompatibleProtocol{-32001, "incompatible_protocol"};
inline constexpr RpcCode kResourceLimit{-32021, "resource_limit"};
inline constexpr RpcCode kRuntimeFailure{-32000, "runtime_failure"};
inline constexpr RpcCode kNotFound{-32004, "not_found"};

RpcCode rpcCodeFor(Error error);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<errorCode>,
//  "data":{"error_code":<errorCode>,"retryable":false}}}
// Allocation failure surfaces as std::bad_alloc; the dispatcher turns it
// into OutOfMemory.
std::string writeRpcError(const RequestId& id, std::int32_t code, std::string_view errorCode);

// The one error response shape: {"jsonrpc":"2.0","id":..,"error":{"code":..,
// "message":..,"data":{"error_code":..,"retryable":false[,"minimum_protocol_major":N,
// "maximum_protocol_major":N]}}}. The envelope's errors carry a human message
// and, for protocol mismatches, the supported major version.
std::string writeErrorResponse(const RequestId& id, std::int32_t code, std::string_view message,
                               std::string_view errorCode, std::optional<std::uint32_t> supportedProtocolMajor);
std::string writeRpcError(const RequestId& id, RpcCode code);
std::string rpcErrorFor(const RequestId& id, Error error);

}  // namespace orvex::divida
