/*
 * Serves runtime.acp.start and runtime.acp.close. Each arm decodes its params into a local struct,
 * builds the runtime layer's request and calls startAcpRuntime or closeAcpRuntime with the daemon
 * context. Before that call each arm reads what the state held for the session. It compares
 * afterwards, so a lifecycle diagnostic is recorded only when the call changed something. Start
 * answers the session together with its run, read back from the state; close answers the session
 * alone.
 */
#include "divida/api/methods/runtime_acp.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/runs/run_transition.h"
#include "divida/runtime/child_environment.h"
#include "divida/runtime/orchestration_mcp_config.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/runtime/runtime_start.h"
#include "divida/usage/runtime_diagnostics.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The decoder checks types, presence and integer ranges only; the bounds of
// the texts and the id forms are the start handler's.
struct AcpStartParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string cwd;
  std::string initialPrompt;
  std::optional<std::string> resumeBackendSessionId;
  std::vector<EnvironmentEntry> environment;  // null refused: only an array reads
  // Only its presence is carried on; startRequestOf sets orchestrationMcpPresent and drops the
  // decoded config itself.
  std::optional<OrchestrationMcpConfig> orchestrationMcp;
  // Being a uint8, any version above 255 already fails decoding.
  std::uint8_t acpProtocolVersion = 0;
  WorkspaceAccess workspaceAccess = WorkspaceAccess::Writable;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = AcpStartParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("run_id", &P::runId),
        required("run_generation", &P::runGeneration),
        required("runtime_session_id", &P::runtimeSessionId),
        required("process_instance_id", &P::processInstanceId),
        required("cwd", &P::cwd),
        required("initial_prompt", &P::initialPrompt),
        defaulted("resume_backend_session_id", &P::resumeBackendSessionId),
        defaulted("environment", &P::environment),
        defaulted("orchestration_mcp", &P::orchestrationMcp),
        required("acp_protocol_version", &P::acpProtocolVersion),
        defaulted("workspace_access", &P::workspaceAccess),
    };
  }
  bool operator==(const AcpStartParams&) const = default;
};

// The protocol pair is decoded for the decoder's checks only; runtimeAcpCloseArm passes just the
// run id, generation and session id to closeAcpRuntime.
struct AcpCloseParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;

  static constexpr auto fields() {
    using records::required;
    using P = AcpCloseParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("run_id", &P::runId),
        required("run_generation", &P::runGeneration),
        required("runtime_session_id", &P::runtimeSessionId),
    };
  }
  bool operator==(const AcpCloseParams&) const = default;
};

// Consumes the params: the strings and the environment are moved out, so the source must not be
// read afterwards. The protocol pair is not carried over.
AcpStartRequest startRequestOf(AcpStartParams&& params) {
  AcpStartRequest request;
  request.runId = std::move(params.runId);
  request.runGeneration = params.runGeneration;
  request.runtimeSessionId = std::move(params.runtimeSessionId);
  request.processInstanceId = std::move(params.processInstanceId);
  request.cwd = std::move(params.cwd);
  request.initialPrompt = std::move(params.initialPrompt);
  request.resumeBackendSessionId = std::move(params.resumeBackendSessionId);
  request.environment = std::move(params.environment);
  request.orchestrationMcpPresent = params.orchestrationMcp.has_value();
  request.acpProtocolVersion = params.acpProtocolVersion;
  request.workspaceAccess = params.workspaceAccess;
  return request;
}

// Returns a copy, or nullopt when no session has this id. The copy stays unchanged after
// startAcpRuntime alters the stored record, so it can be compared with the result.
std::optional<RuntimeSession> storedSession(const DurableState& state, std::string_view runtimeSessionId) {
  const auto at = findIndex<RuntimeSession>(state, runtimeSessionId);
  if (!at) return std::nullopt;
  return state.runtimeSessions[*at];
}

// An unknown id counts as not closed, so if closeAcpRuntime then succeeds for it, the close
// diagnostic is recorded.
bool isClosed(const DurableState& state, std::string_view runtimeSessionId) {
  const auto at = findIndex<RuntimeSession>(state, runtimeSessionId);
  return at && state.runtimeSessions[*at].state == RuntimeSessionState::Closed;
}

// A start and the first close of a session each record one lifecycle
// diagnostic; its outcome never changes the answer. A start answered from
// the stored session (a repeat that changed nothing) started no process and
// records nothing, as a repeated close does not.
void recordLifecycleDiagnostic(const MethodRequest& request, const RuntimeSession& session,
                               DiagnosticOperation operation, DiagnosticProcessState processState,
                               DiagnosticReason reason) {
  const std::array<DiagnosticField, 2> fields{DiagnosticField{operation}, DiagnosticField{processState}};
  RuntimeDiagnosticFacts facts;
  facts.kind = DiagnosticKind::RuntimeLifecycle;
  facts.severity = DiagnosticSeverity::Info;
  facts.source = DiagnosticSource::LocalRuntime;
  facts.reason = reason;
  facts.fields = fields;
  recordRuntimeDiagnostic(*request.context.state, session, facts, request.nowMs);
}

}  // namespace

ArmResult runtimeAcpStartArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<AcpStartParams>(request.params);
  if (!params) return armError(params.error());
  // Read before the start, because startAcpRuntime may store a new or changed session under this
  // id.
  const std::optional<RuntimeSession> before = storedSession(*request.context.state, params->runtimeSessionId);
  // params is moved from here on, which is why the session id was read on the line above.
  auto session = startAcpRuntime(request.context, startRequestOf(std::move(*params)), request.nowMs);
  if (!session) return armError(session.error());
  // Example: a first start compares nullopt with the new session and records. An identical repeat
  // compares equal and records nothing.
  if (before != *session) {
    recordLifecycleDiagnostic(request, *session, DiagnosticOperation::AcpStart, DiagnosticProcessState::Active,
                              DiagnosticReason::ProcessStarted);
  }

  const DurableState& state = *request.context.state;
  const auto runAt = findIndex<Run>(state, session->runId);
  // If the run cannot be found, the answer is UnknownRun although the start and any diagnostic
  // have already taken effect.
  if (!runAt) return armError(Error::UnknownRun);
  const Run run = state.runs[*runAt];
  result.beginObject();
  result.key("run");
  // Omitted leaves out keys whose values are absent instead of writing them.
  records::writeRecord(result, run, records::AbsentKeys::Omitted);
  result.key("session");
  records::writeRecord(result, *session, records::AbsentKeys::Omitted);
  result.endObject();
  return {};
}

ArmResult runtimeAcpCloseArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<AcpCloseParams>(request.params);
  if (!params) return armError(params.error());
  // Read before closing, because afterwards the session is closed either way and a first close
  // could not be told from a repeat.
  const bool wasClosed = isClosed(*request.context.state, params->runtimeSessionId);
  AcpCloseRequest close{std::move(params->runId), params->runGeneration, std::move(params->runtimeSessionId)};
  auto session = closeAcpRuntime(request.context, close, request.nowMs);
  if (!session) return armError(session.error());
  if (!wasClosed) {
    recordLifecycleDiagnostic(request, *session, DiagnosticOperation::AcpClose, DiagnosticProcessState::Closed,
                              DiagnosticReason::ProcessClosed);
  }

  result.beginObject();
  result.key("session");
  records::writeRecord(result, *session, records::AbsentKeys::Omitted);
  result.endObject();
  return {};
}

}  // namespace orvex::divida
