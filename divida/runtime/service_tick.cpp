#include "divida/runtime/service_tick.h"

namespace orvex::divida {

Result<void> serviceTick(DaemonContext& /*context*/, std::uint64_t /*deadlineMs*/) {
  // Nothing is pumped yet: no agent process, execution runtime or routine
  // schedule exists to drive. Taking the state lock for nothing would only
  // contend with the requests.
  return {};
}

}  // namespace orvex::divida
