// The arm table: which arm answers which method. A method of the method
// table without an entry here is answered -32601 "method_not_found".

#include <algorithm>
#include <array>

#include "divida/api/method_arm.h"
#include "divida/api/methods/approvals.h"
#include "divida/api/methods/client_records.h"
#include "divida/api/methods/credential_bindings.h"
#include "divida/api/methods/delegation_control.h"
#include "divida/api/methods/delegations.h"
#include "divida/api/methods/human_input.h"
#include "divida/api/methods/events.h"
#include "divida/api/methods/execution.h"
#include "divida/api/methods/orchestration.h"
#include "divida/api/methods/record_queries.h"
#include "divida/api/methods/remote.h"
#include "divida/api/methods/runtime_acp.h"
#include "divida/api/methods/runtime_queries.h"
#include "divida/api/methods/snapshot.h"
#include "divida/api/methods/status.h"
#include "divida/api/methods/task_commands.h"
#include "divida/api/methods/task_submit.h"
#include "divida/api/methods/routines.h"
#include "divida/api/methods/workflows.h"
#include "divida/api/methods/usage.h"

namespace orvex::divida {

namespace {

// Pairs each method name with the function that answers it; the array's element type and size are
// deduced from the entries. Lookup scans the entries in order and stops at the first match, so a
// name listed twice would only ever reach its first arm. Two names may share one arm:
// handoff.submit and handoff.resolve both go to handoffApplyArm, so that arm gets the same params
// whichever name was called.
constexpr std::array kArms = {
    ArmEntry{"status.get", statusGetArm},
    ArmEntry{"task.submit", taskSubmitArm},
    ArmEntry{"snapshot.get", snapshotGetArm},
    ArmEntry{"task.get", taskGetArm},
    ArmEntry{"run.get", runGetArm},
    ArmEntry{"approval.get", approvalGetArm},
    ArmEntry{"artifact.inspect", artifactInspectArm},
    ArmEntry{"task.list", taskListArm},
    ArmEntry{"run.list", runListArm},
    ArmEntry{"approval.list", approvalListArm},
    ArmEntry{"approval.resolve", approvalResolveArm},
    ArmEntry{"artifact.list", artifactListArm},
    ArmEntry{"events.list", eventsListArm},
    ArmEntry{"events.subscribe", eventsSubscribeArm},
    ArmEntry{"events.unsubscribe", eventsUnsubscribeArm},
    ArmEntry{"credential_binding.apply", credentialBindingApplyArm},
    ArmEntry{"credential_binding.list", credentialBindingListArm},
    ArmEntry{"task.cancel", taskCancelArm},
    ArmEntry{"task.retry", taskRetryArm},
    ArmEntry{"run.reattach", runReattachArm},
    ArmEntry{"run.complete", runCompleteArm},
    ArmEntry{"runtime.acp.start", runtimeAcpStartArm},
    ArmEntry{"runtime.acp.close", runtimeAcpCloseArm},
    ArmEntry{"runtime.execution.subscribe", executionSubscribeArm},
    ArmEntry{"runtime.execution.unsubscribe", executionUnsubscribeArm},
    ArmEntry{"runtime.execution.trace.subscribe", executionTraceSubscribeArm},
    ArmEntry{"runtime.execution.trace.unsubscribe", executionTraceUnsubscribeArm},
    ArmEntry{"runtime.execution.start", executionStartArm},
    ArmEntry{"runtime.execution.permission.resolve", executionPermissionResolveArm},
    ArmEntry{"runtime.execution.cancel", executionCancelArm},
    ArmEntry{"runtime.execution.close", executionCloseArm},
    ArmEntry{"runtime.capabilities", runtimeCapabilitiesArm},
    ArmEntry{"runtime.session.list", runtimeSessionListArm},
    ArmEntry{"runtime.remote.bind", runtimeRemoteBindArm},
    ArmEntry{"runtime.remote.attach", runtimeRemoteAttachArm},
    ArmEntry{"runtime.remote.close", runtimeRemoteCloseArm},
    ArmEntry{"runtime.remote.observe", runtimeRemoteObserveArm},
    ArmEntry{"runtime.remote.lost", runtimeRemoteLostArm},
    ArmEntry{"runtime.remote.approval.begin", runtimeRemoteApprovalBeginArm},
    ArmEntry{"runtime.remote.approval.report", runtimeRemoteApprovalReportArm},
    ArmEntry{"workflow.apply", workflowApplyArm},
    ArmEntry{"workflow.list", workflowListArm},
    ArmEntry{"workflow_attachment.apply", workflowAttachmentApplyArm},
    ArmEntry{"workflow_attachment.list", workflowAttachmentListArm},
    ArmEntry{"workflow.start", workflowStartArm},
    ArmEntry{"routine_attachment.apply", routineAttachmentApplyArm},
    ArmEntry{"routine.enable", routineEnableArm},
    ArmEntry{"routine.disable", routineDisableArm},
    ArmEntry{"routine.observe", routineObserveArm},
    ArmEntry{"routine.catch_up", routineCatchUpArm},
    ArmEntry{"routine.list", routineListArm},
    ArmEntry{"trigger.apply", triggerApplyArm},
    ArmEntry{"trigger.list", triggerListArm},
    ArmEntry{"crew.apply", crewApplyArm},
    ArmEntry{"crew.list", crewListArm},
    ArmEntry{"handoff.submit", handoffApplyArm},
    ArmEntry{"handoff.resolve", handoffApplyArm},
    ArmEntry{"usage.report", usageReportArm},
    ArmEntry{"usage.query", usageQueryArm},
    ArmEntry{"runtime.diagnostics.list", runtimeDiagnosticsListArm},
    ArmEntry{"runtime.orchestration.manifest", runtimeOrchestrationManifestArm},
    ArmEntry{"delegation.submit", delegationSubmitArm},
    ArmEntry{"delegation.get", delegationGetArm},
    ArmEntry{"delegation.list", delegationListArm},
    ArmEntry{"human_input.resolve", humanInputResolveArm},
    ArmEntry{"delegation.await", delegationAwaitArm},
    ArmEntry{"delegation.bind_children", delegationBindChildrenArm},
    ArmEntry{"delegation.cancel", delegationCancelArm},
    ArmEntry{"runtime.orchestration.call", runtimeOrchestrationCallArm},
};

}  // namespace

// Exposes the whole table, in the order written, as a read-only view over the static array, so the
// view stays valid for the program's life.
std::span<const ArmEntry> methodArms() { return kArms; }

// Looks up a method's arm by comparing the name's content exactly with each entry's method, one
// after another, across all 69 entries. A name that matches no entry, the empty name included,
// gets nullptr, and callers must check for it before calling.
MethodArm findMethodArm(std::string_view method) {
  // The projection compares the name with each entry's method field only; the result points into
  // kArms, or equals end() when nothing matched.
  const auto* entry = std::ranges::find(kArms, method, &ArmEntry::method);
  // The end check must come first: reading arm through end() would read past the array.
  return entry == kArms.end() ? nullptr : entry->arm;
}

}  // namespace orvex::divida
