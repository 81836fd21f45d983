// The read-only record arms: get one task, run, approval or artifact by id;
// page through tasks, runs and approvals (optionally of one workspace) with
// a count cursor; and the newest artifacts.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

inline constexpr std::uint32_t kDefaultPageRecords = 500;
inline constexpr std::uint32_t kMaxPageRecords = 1000;
inline constexpr std::size_t kNewestArtifacts = 500;

ArmResult taskGetArm(const MethodRequest& request, json::Writer& result);
ArmResult runGetArm(const MethodRequest& request, json::Writer& result);
ArmResult approvalGetArm(const MethodRequest& request, json::Writer& result);
ArmResult artifactInspectArm(const MethodRequest& request, json::Writer& result);
ArmResult taskListArm(const MethodRequest& request, json::Writer& result);
ArmResult runListArm(const MethodRequest& request, json::Writer& result);
ArmResult approvalListArm(const MethodRequest& request, json::Writer& result);
ArmResult artifactListArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
