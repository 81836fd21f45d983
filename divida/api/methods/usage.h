// The usage ledger's arms: usage.report records a client's usage fact (or
// answers its replay), usage.query pages through the ledger;
// runtime.diagnostics.list pages through the execution diagnostics.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult usageReportArm(const MethodRequest& request, json::Writer& result);
ArmResult usageQueryArm(const MethodRequest& request, json::Writer& result);
ArmResult runtimeDiagnosticsListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
