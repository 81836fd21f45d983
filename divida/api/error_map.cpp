/*
 * Turns daemon Error values into JSON-RPC error responses. rpcCodeFor picks a numeric code and a
 * stable error_code text for each error, and the writers render them as one JSON text. rpcErrorFor
 * is the usual path: it maps the error first, then calls writeRpcError, which unpacks the RpcCode
 * and calls writeErrorResponse with the text also used as the message. writeErrorResponse is the
 * only function here that builds bytes, so every response shares its field order. Nothing is kept
 * between calls; each call builds a fresh string.
 */
#include "divida/api/error_map.h"

#include "common/json/writer.h"

namespace orvex::divida {

// One case group per row of the map. A name can sit in one group only (the
// compiler refuses a repeated case label), and several texts may share a code.
RpcCode rpcCodeFor(Error error) {
  using enum Error;
  // Because there is a default arm, the compiler does not flag an Error name missing from the
  // cases. A newly added name silently maps to -32000 runtime_failure until a case is written for
  // it, and the test's separately written table is what catches that.
  switch (error) {
    case UnknownDelegation:
    case UnknownWorkflowRun:
    case UnknownWorkflowDefinition:
    case UnknownRun:
    case UnknownTask:
    case UnknownCredentialBinding:
    case UnknownApproval:
    case UnknownRoutineAttachment:
    case UnknownWorkflowAttachment:
    case UnknownDelegationJoin:
    case UnknownExecutionSubscription:
    case UnknownArtifact:
    case UnknownHumanInputRequest:
    case UnknownWorkflowStep:
      return {-32004, "not_found"};
    case ApprovalBindingMismatch:
    case ApprovalDeliveryBindingMismatch:
    case ApprovalNotRuntimeBound:
      // -32010 is shared with human_input_binding_mismatch below. Clients can tell such pairs
      // apart only by the error_code text, so the text, not the number, is the distinguishing key.
      return {-32010, "approval_binding_mismatch"};
    case HumanInputBindingMismatch:
      return {-32010, "human_input_binding_mismatch"};
    case DelegationTerminalImmutable:
    case InvalidDelegationTransition:
    case DelegatedTaskRetryRequiresNewDelegation:
      return {-32011, "delegation_terminal"};
    case ApprovalAlreadyConsumed:
      return {-32011, "approval_consumed"};
    case HumanInputAlreadyResolved:
    case HumanInputAlreadyPending:
      return {-32011, "human_input_conflict"};
    case ApprovalExpired:
      return {-32012, "approval_expired"};
    case HumanInputExpired:
      // Example: HumanInputExpired yields {-32012, "human_input_expired"} while ApprovalExpired
      // yields {-32012, "approval_expired"}, the same code with different texts.
      return {-32012, "human_input_expired"};
    case QueueFull:
      return {-32020, "queue_full"};
    case StoreFull:
    case ExecutionOwnerLimit:
    case ExecutionSequenceExhausted:
    case ExecutionNotificationOverflow:
    case DiagnosticJournalFull:
      // kResourceLimit is {-32021, "resource_limit"} from the header. Returning the constant keeps
      // this row identical to the value the dispatcher writes directly.
      return kResourceLimit;
    case StaleRunGeneration:
      return {-32030, "stale_run_generation"};
    case StaleWorkflowAttachmentRevision:
    case StaleRoutineAttachmentRevision:
      return {-32030, "stale_revision"};
    case RunIdentityMismatch:
      return {-32031, "run_identity_mismatch"};
    case InvalidZuzaSessionId:
      return {-32032, "invalid_terminal_session"};
    case ActiveLimitReached:
    case RunBlocked:
    case RoutineOverlap:
    case WorkflowConcurrencyLimit:
      return {-32033, "run_start_blocked"};
    case RuntimeSessionBusy:
    case SessionBusy:
    case RunNotTerminal:
      return {-32033, "runtime_session_busy"};
    case WorkflowTriggerDenied:
    case RuntimeWorkspaceReadDenied:
    case RuntimeWorkspaceWriteDenied:
    case PolicyDenied:
    case WorkflowAuthorityDenied:
    case DelegationAuthorityDenied:
    case CredentialInheritanceDenied:
      return {-32050, "policy_denied"};
    case ChildDepthExceeded:
    case ChildLimitExceeded:
    case DelegationDepthExceeded:
    case DelegationFanOutExceeded:
    case DelegationCycle:
      return {-32051, "child_limit"};
    case TaskIdentityConflict:
      return {-32052, "task_identity_conflict"};
    case HandoffBindingMismatch:
      return {-32053, "handoff_binding_mismatch"};
    case IdempotencyConflict:
      return {-32054, "idempotency_conflict"};
    case UsageBindingMismatch:
    case CredentialBindingIdentityConflict:
    case CredentialBindingAlreadySet:
      return {-32055, "credential_binding_conflict"};
    case CumulativeRegression:
    case CostBasisChanged:
    case UsageSourceConflict:
      return {-32056, "usage_source_conflict"};
    case RuntimeSessionConflict:
      return {-32057, "runtime_session_conflict"};
    case RuntimeMessageReplayConflict:
    case RuntimeMessageFinalized:
      return {-32057, "runtime_message_conflict"};
    case RoutineFiringIdentityConflict:
    case DelegationContinuationIdentityConflict:
    case HumanInputContinuationIdentityConflict:
    case WorkflowRevisionConflict:
    case WorkflowAttachmentRevisionConflict:
    case WorkflowRunIdentityConflict:
    case RoutineAttachmentRevisionConflict:
    case DelegationIdentityConflict:
    case DelegationAlreadyJoined:
    case DelegationJoinIdentityConflict:
    case DelegationChildSetConflict:
    case HumanInputIdentityConflict:
      return {-32058, "orchestration_identity_conflict"};
    case DelegationParentMismatch:
    case DelegationWorkspaceMismatch:
    case DelegationChildMismatch:
      return {-32059, "delegation_binding_mismatch"};
    case DurabilityUnavailable:
      // kDurabilityUnavailable is {-32060, "durability_unavailable"}, which sits between the
      // -32059 and -32061 rows.
      return kDurabilityUnavailable;
    case RoutineDisabled:
      return {-32061, "routine_disabled"};
    case RoutineTooEarly:
      return {-32062, "routine_too_early"};
    case InvalidExecutionSource:
    case InvalidRemoteExecution:
      return {-32070, "invalid_remote_execution"};
    case RuntimeSessionMismatch:
    case RuntimeCredentialBindingMismatch:
    case ExecutionBindingMismatch:
    case RemoteExecutionCapabilityMismatch:
    case ExecutionCoordinatorMismatch:
      return {-32071, "execution_binding_mismatch"};
    case ExecutionObservationGap:
      return {-32072, "execution_observation_gap"};
    case ExecutionObservationReplayMismatch:
      return {-32073, "execution_observation_replay_mismatch"};
    case InvalidDiagnostic:
    case InvalidDiagnosticQuery:
    case DiagnosticReplayMismatch:
      return {-32074, "invalid_execution_diagnostic"};
    case ExecutionCursorUnavailable:
    case ExecutionSourceChanged:
    case ExecutionEpochChanged:
      return {-32074, "execution_resubscribe_required"};
    case ExecutionSubscriptionActive:
      return {-32075, "execution_subscription_active"};
    case ExecutionSubscriptionRequired:
      return {-32076, "execution_subscription_required"};
    case RuntimeIntentMissing:
    case RuntimeSessionUnavailable:
    case RemoteExecutionNotAttached:
    case RemoteExecutionUnavailable:
      return {-32077, "remote_execution_unavailable"};
    case InvalidRoutineAttachment:
    case InvalidDelegationJoin:
    case InvalidHumanInputSchema:
    case InvalidDelegation:
    case InvalidRuntimeMessageFinalization:
    case InvalidRuntimeMessage:
    case InvalidDelegationChildren:
    case InvalidRoutineObservation:
    case InvalidRoutineCatchUp:
    case DelegationContinuationNotRequired:
    case InvalidDelegationContinuation:
    case InvalidDelegationParentState:
    case InvalidAcpStart:
    case InvalidHumanInputResolution:
    case HumanInputResponseDenied:
    case InvalidHumanInputParentState:
    case InvalidWorkflowAuthority:
    case InvalidWorkflowInput:
    case InvalidWorkflowRunId:
    case InvalidDelegationAuthority:
    case InvalidDelegationCancellation:
    case InvalidHumanInputRequest:
      // kInvalidParameters carries -32602, the standard JSON-RPC invalid-params code. The rows
      // above use codes from the -32000 to -32099 server range instead.
      return kInvalidParameters;
    default:
      // Everything else, the standard library's errors (OutOfMemory, file
      // and clock errors) included, is a failure of the daemon itself.
      return kRuntimeFailure;
  }
}

// Builds the response in one pass, with json::Writer appending to out. beginResponse writes the
// opening of the envelope with jsonrpc and the echoed id, so the error key follows them, as the
// test's expected bytes show.
std::string writeErrorResponse(const RequestId& id, std::int32_t code, std::string_view message,
                               std::string_view errorCode, std::optional<std::uint32_t> supportedProtocolMajor) {
  std::string out;
  json::Writer w(out);
  beginResponse(w, id);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.quoted(message);
  w.key("data");
  w.beginObject();
  w.key("error_code");
  w.quoted(errorCode);
  w.key("retryable");
  // retryable is written as false for every error, whatever the code.
  w.boolean(false);
  // With a supported major, both bounds get the same number. For 1, the data ends with
  // "minimum_protocol_major":1,"maximum_protocol_major":1}, naming a single major. Without it,
  // neither key appears.
  if (supportedProtocolMajor) {
    w.key("minimum_protocol_major");
    w.uinteger(*supportedProtocolMajor);
    w.key("maximum_protocol_major");
    w.uinteger(*supportedProtocolMajor);
  }
  // The three closes must mirror the opens in reverse: data first, then error, then the envelope
  // object opened by beginResponse. Dropping one leaves the JSON unterminated.
  w.endObject();
  w.endObject();
  w.endObject();
  return out;
}

// The message repeats the error_code text, and no protocol-major keys are written. For example,
// -32004 with "not_found" gives "message":"not_found" and "error_code":"not_found".
std::string writeRpcError(const RequestId& id, std::int32_t code, std::string_view errorCode) {
  return writeErrorResponse(id, code, errorCode, errorCode, std::nullopt);
}

// The text in RpcCode is a literal, so the view stays valid throughout the call.
std::string writeRpcError(const RequestId& id, RpcCode code) { return writeRpcError(id, code.code, code.errorCode); }

// Every Error yields a response: named errors through their case group, and anything else as
// -32000 runtime_failure. For UnknownTask with id 1, the code is -32004.
std::string rpcErrorFor(const RequestId& id, Error error) { return writeRpcError(id, rpcCodeFor(error)); }

}  // namespace orvex::divida
