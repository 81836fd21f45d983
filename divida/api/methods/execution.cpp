/*
 * Serves the execution methods: subscribe and unsubscribe for execution output and for traces,
 * start, permission resolve, cancel and close. Each arm decodes params into a local struct and
 * reshapes them into the runtime's request type. It then calls into the context's executionRuntime
 * table, answering a one-key flag object or a result the runtime writer builds. The trace arms
 * need the context's agent pool and answer execution_runtime_unavailable without it. Permission
 * resolve also records a diagnostic when the session is held in state.
 */
#include "divida/api/methods/execution.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/uuid.h"
#include "divida/api/methods/events.h"
#include "divida/api/params.h"
#include "divida/execution/execution_runtime.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/runtime_diagnostics.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// No execution host or agent pool to serve the method.
constexpr RpcCode kExecutionRuntimeUnavailable{-32056, "execution_runtime_unavailable"};

// Here after_cursor may be left out, unlike in events.subscribe, and source_id and stream_epoch
// are optional.
struct ExecutionSubscribeParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint64_t afterCursor = 0;
  std::optional<std::string> sourceId;
  std::optional<std::string> streamEpoch;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = ExecutionSubscribeParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor), required("protocol_minor", &P::protocolMinor),
        defaulted("after_cursor", &P::afterCursor),    defaulted("source_id", &P::sourceId),
        defaulted("stream_epoch", &P::streamEpoch),
    };
  }
  bool operator==(const ExecutionSubscribeParams&) const = default;
};

// binding and its digest, the working directory and the initial prompt are required.
// resume_backend_session_id is optional.
struct ExecutionStartParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  ExecutionBinding binding;
  std::string executionBindingDigest;
  std::string cwd;
  std::string initialPrompt;
  std::optional<std::string> resumeBackendSessionId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = ExecutionStartParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("binding", &P::binding),
        required("execution_binding_digest", &P::executionBindingDigest),
        required("cwd", &P::cwd),
        required("initial_prompt", &P::initialPrompt),
        defaulted("resume_backend_session_id", &P::resumeBackendSessionId),
    };
  }
  bool operator==(const ExecutionStartParams&) const = default;
};

// Every field is required. The pair of ids and the two digests tie the decision to one session,
// process and request payload.
struct PermissionResolveParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;
  std::string approvalId;
  std::string requestPayloadBindingDigest;
  ApprovalDecision decision = ApprovalDecision::Pending;

  static constexpr auto fields() {
    using records::required;
    using P = PermissionResolveParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("runtime_session_id", &P::runtimeSessionId),
        required("process_instance_id", &P::processInstanceId),
        required("execution_binding_digest", &P::executionBindingDigest),
        required("approval_id", &P::approvalId),
        required("request_payload_binding_digest", &P::requestPayloadBindingDigest),
        required("decision", &P::decision),
    };
  }
  bool operator==(const PermissionResolveParams&) const = default;
};

// All seven fields are required and identify the run, its generation, and the session and process
// being controlled.
struct ExecutionControlParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;

  static constexpr auto fields() {
    using records::required;
    using P = ExecutionControlParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("run_id", &P::runId),
        required("run_generation", &P::runGeneration),
        required("runtime_session_id", &P::runtimeSessionId),
        required("process_instance_id", &P::processInstanceId),
        required("execution_binding_digest", &P::executionBindingDigest),
    };
  }
  bool operator==(const ExecutionControlParams&) const = default;
};

// Shared by execution.subscribe and execution.trace_subscribe. source_id and stream_epoch must be
// UUIDs when present; after_cursor passes unchecked.
std::expected<ExecutionSubscribeRequest, RpcCode> decodeSubscribe(const json::Value& raw) {
  auto params = decodeCheckedParams<ExecutionSubscribeParams>(raw, kInvalidParameters);
  if (!params) return std::unexpected(params.error());
  if ((params->sourceId && !isUuid(*params->sourceId)) || (params->streamEpoch && !isUuid(*params->streamEpoch))) {
    return std::unexpected(kInvalidParameters);
  }
  return ExecutionSubscribeRequest{params->afterCursor, std::move(params->sourceId), std::move(params->streamEpoch)};
}

// Shared by both unsubscribe arms. A decoded id that is not subscription-id text answers
// invalid_parameters.
std::expected<std::string, RpcCode> decodeSubscriptionRef(const json::Value& raw) {
  auto params = decodeCheckedParams<SubscriptionRefParams>(raw, kInvalidParameters);
  if (!params) return std::unexpected(params.error());
  if (!isSubscriptionIdText(params->subscriptionId)) return std::unexpected(kInvalidParameters);
  return std::move(params->subscriptionId);
}

// Writes {"<key>": true}. The control and permission arms answer "accepted" and the unsubscribe
// arms "cancelled".
void writeFlagResult(json::Writer& result, std::string_view key) {
  result.beginObject();
  result.key(key);
  result.boolean(true);
  result.endObject();
}

// Recorded only when this daemon holds a runtime session of that id (a
// daemon executing for itself).
void recordPermissionDiagnostic(const MethodRequest& request, const PermissionResolveParams& params) {
  DurableState& state = *request.context.state;
  // No stored runtime session with that id means no diagnostic, and the arm still succeeds.
  const auto at = findIndex<RuntimeSession>(state, params.runtimeSessionId);
  if (!at) return;
  // The session is copied, so the record passed below does not point into state.runtimeSessions
  // while recordRuntimeDiagnostic receives state mutably.
  const RuntimeSession session = state.runtimeSessions[*at];
  // Every decision other than Approved is recorded as Denied.
  const bool approved = params.decision == ApprovalDecision::Approved;
  const std::array fields{DiagnosticField{DiagnosticOperation::PermissionResolve},
                          DiagnosticField{approved ? DiagnosticDecision::Approved : DiagnosticDecision::Denied}};
  RuntimeDiagnosticFacts facts;
  facts.kind = DiagnosticKind::PermissionDecision;
  facts.severity = DiagnosticSeverity::Info;
  // A session with an execution source id counts as remote; otherwise it counts as local.
  facts.source = session.executionSourceId ? DiagnosticSource::RemoteRuntime : DiagnosticSource::LocalRuntime;
  facts.reason = approved ? DiagnosticReason::PermissionApproved : DiagnosticReason::PermissionDenied;
  // facts.fields refers to the local array, which lives only until this function returns.
  facts.fields = fields;
  recordRuntimeDiagnostic(state, session, facts, request.nowMs);
}

// The close flag picks the operation: false for execution.cancel, true for execution.close. Both
// answer {"accepted": true}.
ArmResult controlArm(const MethodRequest& request, json::Writer& result, bool close) {
  auto params = decodeCheckedParams<ExecutionControlParams>(request.params);
  if (!params) return armError(params.error());
  const ExecutionControlRequest control{std::move(params->runId), params->runGeneration,
                                        std::move(params->runtimeSessionId), std::move(params->processInstanceId),
                                        std::move(params->executionBindingDigest)};
  if (auto done = cancelOrCloseExecution(request.context.executionRuntime, control, close, request.nowMs); !done) {
    return armError(done.error());
  }
  writeFlagResult(result, "accepted");
  return {};
}

}  // namespace

ArmResult executionSubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto subscribe = decodeSubscribe(request.params);
  if (!subscribe) return armError(subscribe.error());
  // Output subscriptions use only the table's execution part and the context's io.
  auto opened = openExecutionSubscription(request.context.executionRuntime.execution, *request.context.io, *subscribe);
  if (!opened) return armError(opened.error());
  writeExecutionSubscribeResult(result, *opened);
  return {};
}

ArmResult executionUnsubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto id = decodeSubscriptionRef(request.params);
  if (!id) return armError(id.error());
  if (auto closed = closeExecutionSubscription(request.context.executionRuntime.execution, *id); !closed) {
    return armError(closed.error());
  }
  writeFlagResult(result, "cancelled");
  return {};
}

ArmResult executionTraceSubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto subscribe = decodeSubscribe(request.params);
  if (!subscribe) return armError(subscribe.error());
  // Params are decoded before the pool is checked, so malformed params answer invalid_parameters
  // even on a daemon without an agent pool.
  if (request.context.agentPool == nullptr) return armError(kExecutionRuntimeUnavailable);
  auto opened = openTraceSubscription(request.context.executionRuntime, *request.context.agentPool,
                                      *request.context.io, *subscribe);
  if (!opened) return armError(opened.error());
  writeExecutionSubscribeResult(result, *opened);
  return {};
}

ArmResult executionTraceUnsubscribeArm(const MethodRequest& request, json::Writer& result) {
  auto id = decodeSubscriptionRef(request.params);
  if (!id) return armError(id.error());
  // As in trace subscribe, the id is checked for shape before the pool is required.
  if (request.context.agentPool == nullptr) return armError(kExecutionRuntimeUnavailable);
  clearTraceSubscription(request.context.executionRuntime, request.context.agentPool.get());
  writeFlagResult(result, "cancelled");
  return {};
}

ArmResult executionStartArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ExecutionStartParams>(request.params);
  if (!params) return armError(params.error());
  const ExecutionStartRequest start{std::move(params->binding), std::move(params->executionBindingDigest),
                                    std::move(params->cwd), std::move(params->initialPrompt),
                                    std::move(params->resumeBackendSessionId)};
  ExecutionRuntimeTable& table = request.context.executionRuntime;
  // The whole context is passed to startExecution along with the table.
  auto runtime = startExecution(table, request.context, start);
  if (!runtime) return armError(runtime.error());
  // The answer carries the execution cursor as it stands after the start.
  writeExecutionStartResult(result, **runtime, table.execution.cursor());
  return {};
}

ArmResult executionPermissionResolveArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<PermissionResolveParams>(request.params);
  if (!params) return armError(params.error());
  // The strings are copied, not moved, because params is read again for the diagnostic after the
  // resolve.
  const ExecutionPermissionRequest resolve{params->runtimeSessionId,           params->processInstanceId,
                                           params->executionBindingDigest,     params->approvalId,
                                           params->requestPayloadBindingDigest, params->decision};
  if (auto done = resolveExecutionPermission(request.context.executionRuntime, resolve); !done) {
    return armError(done.error());
  }
  // The diagnostic is recorded only after the runtime has accepted the decision.
  recordPermissionDiagnostic(request, *params);
  writeFlagResult(result, "accepted");
  return {};
}

ArmResult executionCancelArm(const MethodRequest& request, json::Writer& result) {
  return controlArm(request, result, false);
}

ArmResult executionCloseArm(const MethodRequest& request, json::Writer& result) {
  return controlArm(request, result, true);
}

}  // namespace orvex::divida
