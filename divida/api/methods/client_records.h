// The arms of the records the client keeps in the daemon: crew.apply and
// crew.list, trigger.apply and trigger.list, handoff.submit and
// handoff.resolve (one operation under two names). An apply answers with
// the record as the client sent it; a list with the newest stored records.
// The idempotency key is required but never recorded: a repeat is applied
// again.
//
// Arms run on the serve loop's thread with the state lock held.
#pragma once

#include <cstddef>

#include "divida/api/method_arm.h"

namespace orvex::divida {

// crew.list and trigger.list answer at most this many records, the newest.
inline constexpr std::size_t kMaxListedClientRecords = 500;

ArmResult crewApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult crewListArm(const MethodRequest& request, json::Writer& result);
ArmResult triggerApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult triggerListArm(const MethodRequest& request, json::Writer& result);
ArmResult handoffApplyArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
