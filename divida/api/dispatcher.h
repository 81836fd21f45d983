// The method dispatcher: turns one accepted request into one response line
// (without its line feed). Holds the daemon's state lock for the whole
// request and reads the wall clock once; refuses every method with -32060
// "durability_unavailable" once the store has lost durability, before its
// params are decoded; decodes params into the method's params record by the
// common rules; answers handler errors through the error code map.
//
// Called on the serve loop's thread, never with the output lock held.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.h"
#include "divida/api/request_id.h"
#include "divida/core/daemon_context.h"
#include "divida/core/error.h"

namespace orvex::divida {

// The response bytes, or OutOfMemory (which ends the serve loop).
Result<std::string> dispatchLocked(DaemonContext& context, const RequestId& id, std::string_view method,
                                   const json::Value& params);

}  // namespace orvex::divida
