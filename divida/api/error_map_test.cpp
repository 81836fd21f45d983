/*
 * Checks the error map against a table written out separately, as clients rely on it, and checks
 * the exact bytes of error responses. The first test walks every row. It requires each Error to
 * sit in one row only, to map to that row's code and text, and to render as the hand-built
 * response. It then walks every Error from the name list and requires each one that no row names
 * to become -32000 runtime_failure. The other tests pin specific daemon failures to
 * runtime_failure and compare whole responses for number, string, null and extreme ids.
 */
#include "divida/api/error_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvex::divida {
namespace {

using enum Error;

// Holds one (code, text) pair and the errors that map to it. A code may recur across rows with a
// different text, as -32010 does.
struct MapRow {
  std::int32_t code;
  std::string errorCode;
  std::vector<Error> errors;
};

// The map as clients rely on it, written out independently of the code.
const std::vector<MapRow>& expectedRows() {
  // A function-local static is initialised once, on the first call, as the language guarantees, so
  // the returned reference stays valid for the whole test run.
  static const std::vector<MapRow> rows = {
      {-32004, "not_found",
       {UnknownDelegation, UnknownWorkflowRun, UnknownWorkflowDefinition, UnknownRun, UnknownTask,
        UnknownCredentialBinding, UnknownApproval, UnknownRoutineAttachment, UnknownWorkflowAttachment,
        UnknownDelegationJoin, UnknownExecutionSubscription, UnknownArtifact, UnknownHumanInputRequest,
        UnknownWorkflowStep}},
      {-32010, "approval_binding_mismatch",
       {ApprovalBindingMismatch, ApprovalDeliveryBindingMismatch, ApprovalNotRuntimeBound}},
      {-32010, "human_input_binding_mismatch", {HumanInputBindingMismatch}},
      {-32011, "delegation_terminal",
       {DelegationTerminalImmutable, InvalidDelegationTransition, DelegatedTaskRetryRequiresNewDelegation}},
      {-32011, "approval_consumed", {ApprovalAlreadyConsumed}},
      {-32011, "human_input_conflict", {HumanInputAlreadyResolved, HumanInputAlreadyPending}},
      {-32012, "approval_expired", {ApprovalExpired}},
      {-32012, "human_input_expired", {HumanInputExpired}},
      {-32020, "queue_full", {QueueFull}},
      {-32021, "resource_limit",
       {StoreFull, ExecutionOwnerLimit, ExecutionSequenceExhausted, ExecutionNotificationOverflow,
        DiagnosticJournalFull}},
      {-32030, "stale_run_generation", {StaleRunGeneration}},
      {-32030, "stale_revision", {StaleWorkflowAttachmentRevision, StaleRoutineAttachmentRevision}},
      {-32031, "run_identity_mismatch", {RunIdentityMismatch}},
      {-32032, "invalid_terminal_session", {InvalidZuzaSessionId}},
      {-32033, "run_start_blocked", {ActiveLimitReached, RunBlocked, RoutineOverlap, WorkflowConcurrencyLimit}},
      {-32033, "runtime_session_busy", {RuntimeSessionBusy, SessionBusy, RunNotTerminal}},
      {-32050, "policy_denied",
       {WorkflowTriggerDenied, RuntimeWorkspaceReadDenied, RuntimeWorkspaceWriteDenied, PolicyDenied,
        WorkflowAuthorityDenied, DelegationAuthorityDenied, CredentialInheritanceDenied}},
      {-32051, "child_limit",
       {ChildDepthExceeded, ChildLimitExceeded, DelegationDepthExceeded, DelegationFanOutExceeded, DelegationCycle}},
      {-32052, "task_identity_conflict", {TaskIdentityConflict}},
      {-32053, "handoff_binding_mismatch", {HandoffBindingMismatch}},
      {-32054, "idempotency_conflict", {IdempotencyConflict}},
      {-32055, "credential_binding_conflict",
       {UsageBindingMismatch, CredentialBindingIdentityConflict, CredentialBindingAlreadySet}},
      {-32056, "usage_source_conflict", {CumulativeRegression, CostBasisChanged, UsageSourceConflict}},
      {-32057, "runtime_session_conflict", {RuntimeSessionConflict}},
      {-32057, "runtime_message_conflict", {RuntimeMessageReplayConflict, RuntimeMessageFinalized}},
      {-32058, "orchestration_identity_conflict",
       {RoutineFiringIdentityConflict, DelegationContinuationIdentityConflict, HumanInputContinuationIdentityConflict,
        WorkflowRevisionConflict, WorkflowAttachmentRevisionConflict, WorkflowRunIdentityConflict,
        RoutineAttachmentRevisionConflict, DelegationIdentityConflict, DelegationAlreadyJoined,
        DelegationJoinIdentityConflict, DelegationChildSetConflict, HumanInputIdentityConflict}},
      {-32059, "delegation_binding_mismatch",
       {DelegationParentMismatch, DelegationWorkspaceMismatch, DelegationChildMismatch}},
      {-32060, "durability_unavailable", {DurabilityUnavailable}},
      {-32061, "routine_disabled", {RoutineDisabled}},
      {-32062, "routine_too_early", {RoutineTooEarly}},
      {-32070, "invalid_remote_execution", {InvalidExecutionSource, InvalidRemoteExecution}},
      {-32071, "execution_binding_mismatch",
       {RuntimeSessionMismatch, RuntimeCredentialBindingMismatch, ExecutionBindingMismatch,
        RemoteExecutionCapabilityMismatch, ExecutionCoordinatorMismatch}},
      {-32072, "execution_observation_gap", {ExecutionObservationGap}},
      {-32073, "execution_observation_replay_mismatch", {ExecutionObservationReplayMismatch}},
      {-32074, "invalid_execution_diagnostic", {InvalidDiagnostic, InvalidDiagnosticQuery, DiagnosticReplayMismatch}},
      {-32074, "execution_resubscribe_required",
       {ExecutionCursorUnavailable, ExecutionSourceChanged, ExecutionEpochChanged}},
      {-32075, "execution_subscription_active", {ExecutionSubscriptionActive}},
      {-32076, "execution_subscription_required", {ExecutionSubscriptionRequired}},
      {-32077, "remote_execution_unavailable",
       {RuntimeIntentMissing, RuntimeSessionUnavailable, RemoteExecutionNotAttached, RemoteExecutionUnavailable}},
      {-32602, "invalid_parameters",
       {InvalidRoutineAttachment, InvalidDelegationJoin, InvalidHumanInputSchema, InvalidDelegation,
        InvalidRuntimeMessageFinalization, InvalidRuntimeMessage, InvalidDelegationChildren, InvalidRoutineObservation,
        InvalidRoutineCatchUp, DelegationContinuationNotRequired, InvalidDelegationContinuation,
        InvalidDelegationParentState, InvalidAcpStart, InvalidHumanInputResolution, HumanInputResponseDenied,
        InvalidHumanInputParentState, InvalidWorkflowAuthority, InvalidWorkflowInput, InvalidWorkflowRunId,
        InvalidDelegationAuthority, InvalidDelegationCancellation, InvalidHumanInputRequest}},
  };
  return rows;
}

// Each ORVEX_ERROR(name) line of error_names.inc expands to Error::name. The list therefore
// follows the enum's name list, and a newly added name is tested without changing this file.
std::vector<Error> allErrors() {
  return {
#define ORVEX_ERROR(name) Error::name,
#include "divida/base/error_names.inc"
#undef ORVEX_ERROR
  };
}

// The error response built by hand, as a client reads it.
std::string expectedError(const std::string& id, std::int32_t code, const std::string& errorCode) {
  // The id is spliced in as raw JSON text, so callers pass "7", "null" or an already quoted
  // string. The error text fills both message and error_code, and no protocol-major keys are
  // expected.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         errorCode + R"(","data":{"error_code":")" + errorCode + R"(","retryable":false}}})";
}

TEST(ErrorMap, EveryNamedErrorOfEveryRow) {
  std::set<Error> named;
  for (const auto& row : expectedRows()) {
    for (Error error : row.errors) {
      // insert reports false in .second when the error was already seen. This catches a table that
      // places one name in two rows.
      EXPECT_TRUE(named.insert(error).second) << errorName(error) << " is in two rows";
      EXPECT_EQ(rpcCodeFor(error), (RpcCode{row.code, row.errorCode})) << errorName(error);
      // Id 7 is echoed as the bare number 7, so each row's response must equal the expected text
      // byte for byte.
      EXPECT_EQ(rpcErrorFor(RequestId{std::int64_t{7}}, error), expectedError("7", row.code, row.errorCode))
          << errorName(error);
    }
  }
  // Everything no row names, the standard library's errors included, is a
  // failure of the daemon itself.
  for (Error error : allErrors()) {
    // Named errors were checked in the loop above; only the remainder must fall to the default
    // arm.
    if (named.contains(error)) continue;
    // A null id is written as JSON null, giving "id":null in the expected bytes.
    EXPECT_EQ(rpcErrorFor(RequestId{nullptr}, error), expectedError("null", -32000, "runtime_failure"))
        << errorName(error);
  }
}

// These names appear in no row, so they must reach the default arm. Listing them here makes the
// test fail if one of them is later given a row of its own.
TEST(ErrorMap, ErrorsThatAreFailuresOfTheDaemon) {
  for (Error error : {OutOfMemory, FileNotFound, Unexpected, CorruptStore, InvalidTransition, InvalidIdempotencyKey,
                      InvalidCanonicalId, DuplicateRun, NotQueued, AlreadyTerminal, IndexFull}) {
    EXPECT_EQ(rpcCodeFor(error), kRuntimeFailure) << errorName(error);
  }
}

TEST(ErrorMap, ExactBytesAndEchoedIds) {
  EXPECT_EQ(rpcErrorFor(RequestId{std::int64_t{1}}, UnknownTask),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"not_found",)"
            R"("data":{"error_code":"not_found","retryable":false}}})");
  // A string id with dots, colons, dashes, underscores and mixed case is echoed inside quotes
  // unchanged.
  EXPECT_EQ(rpcErrorFor(RequestId{std::string("req-1.a:b_C")}, HumanInputBindingMismatch),
            R"({"jsonrpc":"2.0","id":"req-1.a:b_C","error":{"code":-32010,"message":"human_input_binding_mismatch",)"
            R"("data":{"error_code":"human_input_binding_mismatch","retryable":false}}})");
  // kMethodNotFound goes straight to writeRpcError, the path the dispatcher takes without the map.
  EXPECT_EQ(writeRpcError(RequestId{nullptr}, kMethodNotFound),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method_not_found",)"
            R"("data":{"error_code":"method_not_found","retryable":false}}})");
  // The int overload accepts any code and text, even a text no row names. INT64_MIN as the id
  // checks that the full negative range prints as -9223372036854775808.
  EXPECT_EQ(writeRpcError(RequestId{std::int64_t{INT64_MIN}}, -32602, "invalid_workflow"),
            expectedError("-9223372036854775808", -32602, "invalid_workflow"));
  // INT64_MAX prints as 9223372036854775807, here with kIncompatibleProtocol's -32001.
  EXPECT_EQ(writeRpcError(RequestId{std::int64_t{INT64_MAX}}, kIncompatibleProtocol),
            expectedError("9223372036854775807", -32001, "incompatible_protocol"));
}

}  // namespace
}  // namespace orvex::divida
