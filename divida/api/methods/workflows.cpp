#include "divida/api/methods/workflows.h"

#include <string>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/orchestration/workflow_attachments.h"
#include "divida/orchestration/workflow_definitions.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/records/event_validation.h"

namespace orvex::divida {
namespace {

// A definition that breaks a graph rule is answered with this, whichever
// rule it was.
inline constexpr RpcCode kInvalidWorkflow{-32602, "invalid_workflow"};

}  // namespace

ArmResult workflowApplyArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RecordApplyParams<WorkflowDefinition>>(request.params);
  if (!params) return armError(params.error());
  // The idempotency key is read and not used: a repeat is recognised by the
  // definition's id and revision.
  // An id its event could not carry is refused alike: the stored state
  // must load again.
  if (!validateStoredWorkflowDefinition(params->record) || !validateEventPayload(EventChange{params->record})) {
    return armError(kInvalidWorkflow);
  }
  if (auto r = applyWorkflowDefinition(*request.context.state, params->record); !r) return armError(r.error());

  result.beginObject();
  result.key("definition");
  records::writeRecord(result, params->record, records::AbsentKeys::Omitted);
  result.endObject();
  return {};
}

ArmResult workflowListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  writeWorkflowListResult(result, *request.context.state);
  return {};
}

ArmResult workflowAttachmentApplyArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RecordApplyParams<WorkflowAttachment>>(request.params);
  if (!params) return armError(params.error());
  auto applied =
      applyWorkflowAttachment(*request.context.state, params->idempotencyKey, params->record, request.nowMs);
  if (!applied) return armError(applied.error());
  writeWorkflowAttachmentResult(result, *applied);
  return {};
}

ArmResult workflowAttachmentListArm(const MethodRequest& request, json::Writer& result) {
  // This list answers every bad params, an unsupported protocol included,
  // as invalid_parameters.
  auto query = decodeCheckedParams<WorkflowAttachmentQuery>(request.params, kInvalidParameters);
  if (!query) return armError(query.error());
  if (!validateWorkflowAttachmentQuery(*query)) return armError(kInvalidParameters);
  writeWorkflowAttachmentListResult(result, listWorkflowAttachments(*request.context.state, *query));
  return {};
}

ArmResult workflowStartArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<WorkflowStartRequest>(request.params);
  if (!params) return armError(params.error());
  // Which path the start takes, and every value it carries, the handler
  // checks.
  auto started = startWorkflowRun(*request.context.state, *params, controlApiActor(), request.nowMs);
  if (!started) return armError(started.error());
  writeWorkflowStartResult(result, *started);
  return {};
}

}  // namespace orvex::divida
