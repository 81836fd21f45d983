// The method dispatcher: turns one accepted request into one response line
// (without its line feed). Holds the daemon's state lock for the whole
// request and reads the wall clock once; refuses every method with -32060
// "durability_unavailable" once the store has lost durability, before its
// params are decoded; routes the method to its arm (method_arm.h), which
// decodes params by the common rules and answers handler errors through the
// error code map; wraps the arm's result in the response envelope.
//
// Called on the serve loop's thread, never with the output lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/api/method_arm.h"
#include "divida/api/request_id.h"
#include "divida/daemon/daemon_context.h"
#include "divida/base/error.h"

namespace orvex::divida {

// The largest response line, its line feed not counted. A larger answer is
// replaced by -32021 "resource_limit" for that request, and serving goes on.
inline constexpr std::size_t kMaxResponseBytes = 1048576;

// What an answer held for a pass's shared commit becomes when that commit
// fails: what the request would have answered had it been handled alone,
// after the commit of everything before it (releaseHeldResponses).
struct HeldSettlement {
  // The request reached the dispatcher's durability check (its method is in
  // the table): with durability lost it answers "durability_unavailable".
  // hello and the envelope's refusals answer alike either way.
  bool durabilityChecked = false;
  // A change of the failed commit was in memory when it was answered.
  bool sawPendingChange = false;
  // Its own change waits for the commit.
  bool ownChange = false;
};

// What one dispatched request answers: the response bytes, whether a
// change of the state waits for a shared commit (this request's or an
// earlier one's): the response may then leave only once that commit is
// durable; and what the answer becomes if that commit fails.
struct DispatchedAnswer {
  std::string response;
  bool awaitsCommit = false;
  HeldSettlement settlement;
};
Result<DispatchedAnswer> dispatchRequest(DaemonContext& context, const RequestId& id, std::string_view method,
                                         const json::Value& params);

// The response bytes, or OutOfMemory (which ends the serve loop).
Result<std::string> dispatchLocked(DaemonContext& context, const RequestId& id, std::string_view method,
                                   const json::Value& params);

// The steps under the lock, with the request time already read: method
// look-up (-32601), the durability latch (-32060), the arm by exact name
// (-32601 when the method has none yet), then answerWithArm. Handler errors
// never leave it; only running out of memory does.
Result<std::string> dispatchMethod(DaemonContext& context, const RequestId& id, std::string_view method,
                                   const json::Value& params, std::int64_t nowMs, bool* succeeded = nullptr);

// Runs one arm and builds the response: {"jsonrpc":"2.0","id":<id>,
// "result":<what the arm wrote>}, the arm's error through writeRpcError, or
// -32021 "resource_limit" when the line would pass kMaxResponseBytes.
Result<std::string> answerWithArm(MethodArm arm, const MethodRequest& request, const RequestId& id,
                                  bool* succeeded = nullptr);

}  // namespace orvex::divida
