// ExecutionBinding: the whole identity under which a run executes on another
// daemon (run and generation, runtime session and process, execution host
// and observation source, agent definition, credential profile, policy,
// protocol, terminal mode, workspace access). The coordinating and the
// executing daemon receive the same object from their common client and
// both compute its binding digest; every later message between the two
// sides carries that digest to show which binding it belongs to.
//
// Plain values and pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/records.h"

namespace orvex::divida {

struct ExecutionBinding {
  std::string coordinatorId;
  std::string executionSourceId;
  std::string executionEpoch;
  std::string executionHostId;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string backendId;
  std::string agentDefinitionId;
  std::uint64_t agentDefinitionRevision = 0;
  std::string credentialProfileId;
  std::uint64_t credentialProfileRevision = 0;
  std::optional<std::string> providerAccountIdentifier;
  std::string policyDigest;
  std::uint8_t acpProtocolVersion = 0;
  TerminalMode terminalMode = TerminalMode::ZuzaOwned;
  WorkspaceAccess workspaceAccess = WorkspaceAccess::Writable;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using B = ExecutionBinding;
    return records::FieldTable{
        required("coordinator_id", &B::coordinatorId),
        required("execution_source_id", &B::executionSourceId),
        required("execution_epoch", &B::executionEpoch),
        required("execution_host_id", &B::executionHostId),
        required("run_id", &B::runId),
        required("run_generation", &B::runGeneration),
        required("runtime_session_id", &B::runtimeSessionId),
        required("process_instance_id", &B::processInstanceId),
        required("backend_id", &B::backendId),
        required("agent_definition_id", &B::agentDefinitionId),
        required("agent_definition_revision", &B::agentDefinitionRevision),
        required("credential_profile_id", &B::credentialProfileId),
        required("credential_profile_revision", &B::credentialProfileRevision),
        defaulted("provider_account_identifier", &B::providerAccountIdentifier),
        required("policy_digest", &B::policyDigest),
        required("acp_protocol_version", &B::acpProtocolVersion),
        required("terminal_mode", &B::terminalMode),
        defaulted("workspace_access", &B::workspaceAccess),
    };
  }
  bool operator==(const ExecutionBinding&) const = default;
};

// The binding digest: SHA-256 over a fixed binary form of the binding
// (a domain text, then the texts raw, integers as 8 bytes little-endian,
// enumerations and the protocol version as one byte), as 64 lowercase hex
// digits. Both daemons must produce the same bytes, so the order and the
// form are fixed. Errors: InvalidRuntimeValue for a text out of bounds or
// holding a NUL; InvalidRemoteExecutionBinding for a zero generation or
// revision or a protocol version other than 1 and 2.
Result<std::string> remoteExecutionBindingDigest(const ExecutionBinding& binding);

// The identity a remote method names its session by.
struct BoundSessionIdentity {
  std::string_view runId;
  std::uint64_t runGeneration = 0;
  std::string_view runtimeSessionId;
  std::string_view processInstanceId;
  std::string_view executionSourceId;
  std::string_view executionEpoch;
  std::string_view executionBindingDigest;
};

// Whether a stored runtime session is the one `identity` names: forms first
// (InvalidRemoteExecution for a malformed value), then every field
// (ExecutionBindingMismatch for any difference). A session launched locally
// carries no binding and never matches.
Result<void> matchBoundSession(const RuntimeSession& session, const BoundSessionIdentity& identity);

}  // namespace orvex::divida
