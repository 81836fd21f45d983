/*
 * Turns the remote runtime methods into calls on the remote intake handlers: each arm decodes its
 * parameter struct, reshapes it into the handler's parameter type, calls the handler with the
 * daemon context and the request time, and writes the run, session or approval records it returns.
 * The parameter structs share their member tables through boundSessionFields and approvalFields,
 * and joinFields adds the members a single method needs. Bind, observe and lost also write a
 * runtime diagnostic on the returned session, and a refused observation writes one on the session
 * it names; attach, close and the approval steps write none. Handler errors are returned
 * unchanged.
 */
#include "divida/api/methods/remote.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/records/remote/execution_binding.h"
#include "divida/records/remote/runtime_observation.h"
#include "divida/remote/remote_intake.h"
#include "divida/remote/remote_session.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/runtime_diagnostics.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The members that name a bound session, shared by attach, close and lost.
template <class P>
constexpr auto boundSessionFields() {
  using records::required;
  // The nine members that tie a call to one binding: the run and its generation, the session and
  // its process instance, the execution source, its epoch and the binding digest. All nine are
  // declared required.
  return records::FieldTable{
      required("protocol_major", &P::protocolMajor),
      required("protocol_minor", &P::protocolMinor),
      required("run_id", &P::runId),
      required("run_generation", &P::runGeneration),
      required("runtime_session_id", &P::runtimeSessionId),
      required("process_instance_id", &P::processInstanceId),
      required("execution_source_id", &P::executionSourceId),
      required("execution_epoch", &P::executionEpoch),
      required("execution_binding_digest", &P::executionBindingDigest),
  };
}

// The protocol pair over the identity of a bound session.
struct BoundSessionMembers : RemoteSessionParams {
  // The protocol pair sits here, outside RemoteSessionParams, so the handlers receive only the
  // session identity.
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  // Moves the base slice out: usable only on an rvalue, and afterwards the identity members are
  // moved-from while the protocol pair and any members of a derived struct are left as they were.
  RemoteSessionParams sessionParams() && { return std::move(static_cast<RemoteSessionParams&>(*this)); }
  bool operator==(const BoundSessionMembers&) const = default;
};

struct RemoteCloseParams : BoundSessionMembers {
  // Close needs nothing beyond the bound session's identity.
  static constexpr auto fields() { return boundSessionFields<RemoteCloseParams>(); }
  bool operator==(const RemoteCloseParams&) const = default;
};

struct RemoteAttachMembers : BoundSessionMembers {
  // Passed to the attach handler beside the session identity, not as part of it.
  std::string backendSessionId;
  CapabilitySnapshot capabilitySnapshot;

  static constexpr auto fields() {
    using records::required;
    using P = RemoteAttachMembers;
    return records::joinFields(boundSessionFields<P>(),
                               records::FieldTable{required("backend_session_id", &P::backendSessionId),
                                                   required("capability_snapshot", &P::capabilitySnapshot)});
  }
  bool operator==(const RemoteAttachMembers&) const = default;
};

struct RemoteLostMembers : BoundSessionMembers {
  // Carried to the lost handler as given; the arm itself never reads it.
  std::string reason;

  static constexpr auto fields() {
    using records::required;
    using P = RemoteLostMembers;
    return records::joinFields(boundSessionFields<P>(), records::FieldTable{required("reason", &P::reason)});
  }
  bool operator==(const RemoteLostMembers&) const = default;
};

struct RemoteBindParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  // The binding arrives as one nested record; the bind handler receives it without the protocol
  // pair.
  ExecutionBinding binding;

  static constexpr auto fields() {
    using records::required;
    using P = RemoteBindParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor),
                      required("protocol_minor", &P::protocolMinor), required("binding", &P::binding)};
  }
  bool operator==(const RemoteBindParams&) const = default;
};

struct RemoteObserveParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  // One observation record; the arm also reads its runtime_session_id and sequence for
  // diagnostics.
  RuntimeObservation event;

  static constexpr auto fields() {
    using records::required;
    using P = RemoteObserveParams;
    return records::FieldTable{required("protocol_major", &P::protocolMajor),
                      required("protocol_minor", &P::protocolMinor), required("event", &P::event)};
  }
  bool operator==(const RemoteObserveParams&) const = default;
};

// The members every remote approval step names its approval by.
template <class P>
constexpr auto approvalFields() {
  using records::required;
  // Approval steps name no run: the approval id, the session, its process instance and the binding
  // digest identify the step. All six members are declared required.
  return records::FieldTable{
      required("protocol_major", &P::protocolMajor),
      required("protocol_minor", &P::protocolMinor),
      required("approval_id", &P::approvalId),
      required("runtime_session_id", &P::runtimeSessionId),
      required("process_instance_id", &P::processInstanceId),
      required("execution_binding_digest", &P::executionBindingDigest),
  };
}

struct ApprovalBeginMembers {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string approvalId;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;

  static constexpr auto fields() { return approvalFields<ApprovalBeginMembers>(); }
  // Fills only the four identity members; the payload digest and the outcome stay at their
  // defaults, so the report arm sets them afterwards.
  RemoteApprovalParams approvalParams() && {
    RemoteApprovalParams p;
    p.approvalId = std::move(approvalId);
    p.runtimeSessionId = std::move(runtimeSessionId);
    p.processInstanceId = std::move(processInstanceId);
    p.executionBindingDigest = std::move(executionBindingDigest);
    return p;
  }
  bool operator==(const ApprovalBeginMembers&) const = default;
};

struct ApprovalReportMembers : ApprovalBeginMembers {
  std::string requestPayloadBindingDigest;
  // Decoded from the state member; the Delivered default holds only before decode, since the
  // member is required.
  ApprovalReportOutcome state = ApprovalReportOutcome::Delivered;

  static constexpr auto fields() {
    using records::required;
    using P = ApprovalReportMembers;
    return records::joinFields(
        approvalFields<P>(), records::FieldTable{required("request_payload_binding_digest", &P::requestPayloadBindingDigest),
                                                 required("state", &P::state)});
  }
  bool operator==(const ApprovalReportMembers&) const = default;
};

// Writes a keyed member, not an object: callers must already have an object open, as the result
// writers below do.
void writeSession(json::Writer& w, const RuntimeSession& session) {
  w.key("session");
  records::writeRecord(w, session, records::AbsentKeys::Omitted);
}

void writeRun(json::Writer& w, const Run& run) {
  w.key("run");
  records::writeRecord(w, run, records::AbsentKeys::Omitted);
}

void writeRemoteBindResult(json::Writer& w, const RemoteBindResult& bound) {
  w.beginObject();
  writeRun(w, bound.run);
  writeSession(w, bound.session);
  w.key("execution_binding_digest");
  w.quoted(bound.executionBindingDigest);
  w.endObject();
}

void writeSessionResult(json::Writer& w, const RuntimeSession& session) {
  w.beginObject();
  writeSession(w, session);
  w.endObject();
}

void writeRunSessionResult(json::Writer& w, const Run& run, const RuntimeSession& session) {
  w.beginObject();
  writeRun(w, run);
  writeSession(w, session);
  w.endObject();
}

void writeRemoteObserveResult(json::Writer& w, const RemoteObserveResult& observed) {
  w.beginObject();
  writeRun(w, observed.run);
  writeSession(w, observed.session);
  w.key("replayed");
  // Tells the caller whether the handler took this observation as a repeat.
  w.boolean(observed.replayed);
  w.endObject();
}

void writeRemoteApprovalResult(json::Writer& w, const RemoteApprovalResult& delivered) {
  w.beginObject();
  w.key("approval");
  records::writeRecord(w, delivered.approval, records::AbsentKeys::Omitted);
  writeSession(w, delivered.session);
  w.endObject();
}

// Stamps the diagnostic with the request time and writes it into the durable state through the
// context.
void recordDiagnostic(const MethodRequest& request, const RuntimeSession& session, const RuntimeDiagnosticFacts& facts) {
  recordRuntimeDiagnostic(*request.context.state, session, facts, request.nowMs);
}

// A refused observation leaves a diagnostic on the session it names, when
// there is one.
void recordRefusedObservation(const MethodRequest& request, const RuntimeObservation& event, Error error) {
  const DurableState& state = *request.context.state;
  const auto at = findIndex<RuntimeSession>(state, event.runtimeSessionId);
  // An observation naming an unknown session leaves no diagnostic; the arm still returns the
  // handler's error.
  if (!at) return;
  // A copy, so the diagnostic is not handed a reference into the session vector of the state it
  // writes to.
  const RuntimeSession session = state.runtimeSessions[*at];
  static constexpr std::array fields{DiagnosticField{DiagnosticOperation::RemoteObserve}};
  // Only an observation gap is told apart; every other refusal is recorded as rejected, with the
  // event's sequence either way.
  const bool gap = error == Error::ExecutionObservationGap;
  recordDiagnostic(request, session,
                   {DiagnosticKind::Continuity, DiagnosticSeverity::Warning, DiagnosticSource::RemoteRuntime,
                    gap ? DiagnosticReason::ObservationGap : DiagnosticReason::ObservationRejected, fields,
                    event.sequence});
}

}  // namespace

ArmResult runtimeRemoteBindArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RemoteBindParams>(request.params);
  if (!params) return armError(params.error());
  auto bound = handleRemoteBind(request.context, params->binding, request.nowMs);
  if (!bound) return armError(bound.error());
  // Recorded only after a successful bind, as an Info lifecycle diagnostic with the process
  // starting and no sequence.
  static constexpr std::array fields{DiagnosticField{DiagnosticOperation::RemoteBind},
                                     DiagnosticField{DiagnosticProcessState::Starting}};
  recordDiagnostic(request, bound->session,
                   {DiagnosticKind::RuntimeLifecycle, DiagnosticSeverity::Info, DiagnosticSource::RemoteRuntime,
                    DiagnosticReason::ProcessStarted, fields, std::nullopt});
  writeRemoteBindResult(result, *bound);
  return {};
}

ArmResult runtimeRemoteAttachArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RemoteAttachMembers>(request.params);
  if (!params) return armError(params.error());
  // The static_cast picks the BoundSessionMembers slice; backendSessionId and capabilitySnapshot
  // belong to the derived part, so moving them after the slice still finds them intact.
  RemoteAttachParams attach{std::move(static_cast<BoundSessionMembers&>(*params)).sessionParams(),
                            std::move(params->backendSessionId), std::move(params->capabilitySnapshot)};
  auto session = handleRemoteAttach(request.context, attach, request.nowMs);
  if (!session) return armError(session.error());
  writeSessionResult(result, *session);
  return {};
}

ArmResult runtimeRemoteCloseArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RemoteCloseParams>(request.params);
  if (!params) return armError(params.error());
  // Close records no diagnostic; only the session comes back.
  auto session = handleRemoteClose(request.context, std::move(*params).sessionParams(), request.nowMs);
  if (!session) return armError(session.error());
  writeSessionResult(result, *session);
  return {};
}

ArmResult runtimeRemoteObserveArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RemoteObserveParams>(request.params);
  if (!params) return armError(params.error());
  // A reference into params, which outlives every use below, including the refused-observation
  // diagnostic.
  const RuntimeObservation& event = params->event;
  auto observed = handleRemoteObserve(request.context, event, request.nowMs);
  if (!observed) {
    // Recorded before the error is returned, so a refused observation still leaves a trace on its
    // session; the code sent back is the handler's.
    recordRefusedObservation(request, event, observed.error());
    return armError(observed.error());
  }
  // A first delivery writes no diagnostic; only a replay is noted, at Info severity with the
  // event's sequence.
  if (observed->replayed) {
    static constexpr std::array fields{DiagnosticField{DiagnosticOperation::RemoteObserve}};
    recordDiagnostic(request, observed->session,
                     {DiagnosticKind::Continuity, DiagnosticSeverity::Info, DiagnosticSource::RemoteRuntime,
                      DiagnosticReason::ObservationReplayed, fields, event.sequence});
  }
  writeRemoteObserveResult(result, *observed);
  return {};
}

ArmResult runtimeRemoteLostArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<RemoteLostMembers>(request.params);
  if (!params) return armError(params.error());
  RemoteLostParams lost{std::move(static_cast<BoundSessionMembers&>(*params)).sessionParams(),
                        std::move(params->reason)};
  auto answer = handleRemoteLost(request.context, lost, request.nowMs);
  if (!answer) return armError(answer.error());
  // The process state recorded is Lost, from the coordinator at Error severity, and the answer
  // carries the run as well as the session.
  static constexpr std::array fields{DiagnosticField{DiagnosticOperation::RemoteLost},
                                     DiagnosticField{DiagnosticProcessState::Lost}, DiagnosticField{true}};
  recordDiagnostic(request, answer->session,
                   {DiagnosticKind::Continuity, DiagnosticSeverity::Error, DiagnosticSource::Coordinator,
                    DiagnosticReason::ProcessLost, fields, std::nullopt});
  writeRunSessionResult(result, answer->run, answer->session);
  return {};
}

ArmResult runtimeRemoteApprovalBeginArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ApprovalBeginMembers>(request.params);
  if (!params) return armError(params.error());
  auto begun = handleRemoteApprovalBegin(request.context, std::move(*params).approvalParams(), request.nowMs);
  if (!begun) return armError(begun.error());
  writeRemoteApprovalResult(result, *begun);
  return {};
}

ArmResult runtimeRemoteApprovalReportArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ApprovalReportMembers>(request.params);
  if (!params) return armError(params.error());
  // The outcome and the payload digest are read out first, because approvalParams builds a fresh
  // RemoteApprovalParams from the four identity members only, so these two must be set on it
  // afterwards.
  const ApprovalReportOutcome outcome = params->state;
  std::string payloadDigest = std::move(params->requestPayloadBindingDigest);
  RemoteApprovalParams report = std::move(static_cast<ApprovalBeginMembers&>(*params)).approvalParams();
  report.requestPayloadBindingDigest = std::move(payloadDigest);
  report.outcome = outcome;
  auto reported = handleRemoteApprovalReport(request.context, report, request.nowMs);
  if (!reported) return armError(reported.error());
  writeRemoteApprovalResult(result, *reported);
  return {};
}

}  // namespace orvex::divida
