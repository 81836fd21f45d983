// The arms of the task and run commands: task.cancel, task.retry,
// run.reattach and run.complete. Each decodes and checks its params, calls
// the command (divida/runs/task_commands.h) and the follow-up steps
// (scheduler slots, the run's runtime session), and answers with the task
// or run as it now stands.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult taskCancelArm(const MethodRequest& request, json::Writer& result);
ArmResult taskRetryArm(const MethodRequest& request, json::Writer& result);
ArmResult runReattachArm(const MethodRequest& request, json::Writer& result);
ArmResult runCompleteArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
