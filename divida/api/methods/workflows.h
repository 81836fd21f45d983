// The workflow arms: workflow.apply stores one definition revision (a
// repeat of a stored one answers the same and changes nothing);
// workflow.list answers the newest definitions and workflow runs;
// workflow_attachment.apply stores one attachment revision under an
// idempotency key; workflow_attachment.list answers stored attachments;
// workflow.start admits one workflow run under an idempotency key.
#pragma once

#include "divida/api/method_arm.h"

namespace orvex::divida {

ArmResult workflowApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult workflowListArm(const MethodRequest& request, json::Writer& result);
ArmResult workflowAttachmentApplyArm(const MethodRequest& request, json::Writer& result);
ArmResult workflowAttachmentListArm(const MethodRequest& request, json::Writer& result);
ArmResult workflowStartArm(const MethodRequest& request, json::Writer& result);

}  // namespace orvex::divida
