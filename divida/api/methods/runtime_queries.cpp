/*
 * Writes the two read-only runtime answers. runtime.capabilities combines several parts: the
 * policy digest from the daemon context, and an ACP adapter block whose readiness depends on
 * whether both an executable and a backend are configured. It adds a fixed terminal-native adapter
 * block and the orchestration manifest reference. runtime.session.list writes at most
 * kMaxListedRuntimeSessions session records under the key "sessions".
 */
#include "divida/api/methods/runtime_queries.h"

#include <algorithm>
#include <span>

#include "common/records/record_writer.h"
#include "divida/api/params.h"
#include "divida/delegation/orchestration_tools.h"
#include "divida/runtime/backend_probe.h"

namespace orvex::divida {
namespace {

constexpr std::string_view kTerminalNativeBackendId = "terminal-native";

// The ACP adapter: host readiness says whether an agent executable and
// backend were configured; whether they work is only known from a probe.
void writeAcpAdapter(json::Writer& w, bool configured) {
  w.beginObject();
  w.key("adapter_supported");
  w.boolean(true);
  w.key("host_readiness");
  w.quoted(configured ? "configured_probe_required" : "not_configured");
  w.key("supported_protocol_versions");
  w.beginArray();
  // The supported versions are fixed literals, written the same on every call.
  w.uinteger(1);
  w.uinteger(2);
  w.endArray();
  w.key("safe_default_process_policy");
  w.quoted("one_process_per_session");
  w.key("kiro_backend_id");
  w.quoted(kKiroBackendId);
  w.key("kiro_terminal_mode");
  w.quoted("agent_reported");
  w.endObject();
}

// The fixed descriptor of the terminal-native adapter: a kept terminal the
// daemon owns, with nothing structured but cancellation.
void writeTerminalNativeAdapter(json::Writer& w) {
  w.beginObject();
  w.key("adapter_kind");
  w.quoted("terminal_native");
  w.key("backend_id");
  w.quoted(kTerminalNativeBackendId);
  w.key("executable_version");
  w.quoted("builtin");
  w.key("protocol_version");
  // protocol_version and orchestration_manifest are written as explicit nulls, not omitted, so the
  // keys are always present.
  w.null();
  // One loop writes every listed structured feature as false, each key once; only cancellation is
  // reported true.
  for (const std::string_view flag : {"sessions", "supports_resume", "supports_close", "structured_messages", "plans",
                                      "tools", "permissions", "usage"}) {
    w.key(flag);
    w.boolean(false);
  }
  w.key("cancellation");
  w.boolean(true);
  w.key("terminal_mode");
  w.quoted("zuza_owned");
  w.key("credential_scope");
  w.quoted("process");
  w.key("multiplexing");
  w.boolean(false);
  w.key("kiro_extensions");
  w.boolean(false);
  w.key("orchestration_manifest");
  w.null();
  w.endObject();
}

}  // namespace

ArmResult runtimeCapabilitiesArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  const DaemonContext& context = request.context;
  result.beginObject();
  result.key("policy_digest");
  result.quoted(context.defaultPolicyDigest);
  result.key("acp");
  // Example: an executable with no backend gives not_configured; both must be set for
  // configured_probe_required.
  writeAcpAdapter(result, context.acpExecutable.has_value() && context.acpBackend.has_value());
  result.key("terminal_native");
  writeTerminalNativeAdapter(result);
  result.key("orchestration_manifest");
  writeOrchestrationManifestRef(result);
  result.endObject();
  return {};
}

ArmResult runtimeSessionListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  // With more than kMaxListedRuntimeSessions sessions stored, the older ones are left out of the
  // answer.
  writeNewestRecords<RuntimeSession>(result, "sessions", request.context.state->runtimeSessions,
                                     kMaxListedRuntimeSessions);
  return {};
}

}  // namespace orvex::divida
