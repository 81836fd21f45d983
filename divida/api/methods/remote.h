// The remote execution arms of the coordinating daemon: runtime.remote.bind,
// .attach, .close, .observe and .lost, and the approval delivery steps
// runtime.remote.approval.begin and .report. Each decodes its params, hands
// them to the coordinating side's handler, records the execution
// diagnostic its outcome calls for and writes the result.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult runtimeRemoteBindArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteAttachArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteCloseArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteObserveArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteLostArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteApprovalBeginArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeRemoteApprovalReportArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
