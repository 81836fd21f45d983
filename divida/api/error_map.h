// The control API's error code map: every named error becomes a JSON-RPC
// code and a stable `error_code` text; whatever the map does not name is
// -32000 "runtime_failure". Thread-safe, pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "divida/api/request_id.h"
#include "divida/core/error.h"

namespace orvex::divida {

struct RpcCode {
  std::int32_t code;
  std::string_view errorCode;
};

RpcCode rpcCodeFor(Error error);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<errorCode>,
//  "data":{"error_code":<errorCode>,"retryable":false}}}
std::string writeRpcError(const RequestId& id, std::int32_t code, std::string_view errorCode);
std::string rpcErrorFor(const RequestId& id, Error error);

}  // namespace orvex::divida
