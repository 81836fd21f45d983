#include "divida/api/methods/workflows.h"

#include <string>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/orchestration/workflow_definitions.h"

namespace orvex::divida {
namespace {

// A definition that breaks a graph rule is answered with this, whichever
// rule it was.
inline constexpr RpcCode kInvalidWorkflow{-32602, "invalid_workflow"};

struct WorkflowApplyParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  // Read and not used: a repeat is recognised by the definition's id and
  // revision.
  std::string idempotencyKey;
  WorkflowDefinition record;

  static constexpr auto fields() {
    using records::required;
    using P = WorkflowApplyParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("idempotency_key", &P::idempotencyKey),
        required("record", &P::record),
    };
  }
  bool operator==(const WorkflowApplyParams&) const = default;
};

}  // namespace

ArmResult workflowApplyArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<WorkflowApplyParams>(request.params);
  if (!params) return armError(params.error());
  if (!validateStoredWorkflowDefinition(params->record)) return armError(kInvalidWorkflow);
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

}  // namespace orvex::divida
