// The execution host arms: this daemon runs agents for runs that another
// daemon coordinates. runtime.execution.subscribe / unsubscribe open and end
// the stream of their observations, the trace pair the mirror of the pool
// agents' thoughts, plans and tool calls; start launches an agent under a
// binding; permission.resolve, cancel and close steer it.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult executionSubscribeArm(const MethodRequest& request, json::Writer& result);
ArmResult executionUnsubscribeArm(const MethodRequest& request, json::Writer& result);
ArmResult executionTraceSubscribeArm(const MethodRequest& request, json::Writer& result);
ArmResult executionTraceUnsubscribeArm(const MethodRequest& request, json::Writer& result);
ArmResult executionStartArm(const MethodRequest& request, json::Writer& result);
ArmResult executionPermissionResolveArm(const MethodRequest& request, json::Writer& result);
ArmResult executionCancelArm(const MethodRequest& request, json::Writer& result);
ArmResult executionCloseArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
