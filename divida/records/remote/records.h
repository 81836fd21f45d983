// Record types owned by runtime sessions and remote execution: the runtime
// session of one agent session (with the capability snapshot inside it) and
// the runtime message the daemon assembles from an agent's streamed text.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order. Member initialisers are the
// values a reader gives to an absent Defaulted key; for Required keys they
// are only what a default-constructed record holds.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"
#include "divida/records/remote/capability_snapshot.h"

namespace orvex::divida {

// Declaration order is stored: a reader accepts a member's index in place of
// its word.

// Closed and Lost are final.
enum class RuntimeSessionState : std::uint8_t {
  Starting,
  Ready,
  Running,
  RequiresAction,
  Idle,
  Cancelling,
  Closing,
  Closed,
  Lost,
};

enum class AdapterKind : std::uint8_t { Acp, TerminalNative };

// What an execution binding lets the agent do with the run's workspace.
enum class WorkspaceAccess : std::uint8_t { Writable, ReadOnly };

// A runtime message is only ever built from agent-message observations, so
// its kind has the one member; its own index 0 is what a reader accepts.
enum class MessageObservationKind : std::uint8_t { AgentMessage };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::RuntimeSessionState> {
  static constexpr std::array<std::string_view, 9> names{
      "starting", "ready", "running", "requires_action", "idle", "cancelling", "closing", "closed", "lost"};
};

template <>
struct EnumNames<divida::AdapterKind> {
  static constexpr std::array<std::string_view, 2> names{"acp", "terminal_native"};
};

template <>
struct EnumNames<divida::WorkspaceAccess> {
  static constexpr std::array<std::string_view, 2> names{"writable", "read_only"};
};

template <>
struct EnumNames<divida::MessageObservationKind> {
  static constexpr std::array<std::string_view, 1> names{"agent_message"};
};

}  // namespace orvex::records

namespace orvex::divida {

// One agent session of a run: the process and backend session carrying it,
// what the agent offered, its state and cancellation flags and, for a run
// executed by another daemon, the execution binding (source, epoch, digest,
// workspace access: all four or none) with how far that binding's
// observation stream has been applied (cursor and the digest at it).
struct RuntimeSession {
  std::string id;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string processInstanceId;
  AdapterKind adapterKind = AdapterKind::Acp;
  std::string backendId;
  std::optional<std::string> backendSessionId;
  std::string poolKeyDigest;
  std::optional<std::uint8_t> negotiatedProtocolVersion;
  std::optional<CapabilitySnapshot> capabilitySnapshot;
  TerminalMode terminalMode = TerminalMode::ZuzaOwned;
  RuntimeSessionState state = RuntimeSessionState::Starting;
  bool cancellationRequested = false;
  bool cancellationConfirmed = false;
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;
  std::optional<std::int64_t> lostAtMs;
  std::optional<std::string> executionSourceId;
  std::optional<std::string> executionEpoch;
  std::optional<std::string> executionBindingDigest;
  std::optional<WorkspaceAccess> executionWorkspaceAccess;
  std::uint64_t executionCursor = 0;
  std::optional<std::string> executionLastObservationDigest;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using S = RuntimeSession;
    return records::FieldTable{
        required("id", &S::id),
        required("run_id", &S::runId),
        required("run_generation", &S::runGeneration),
        required("process_instance_id", &S::processInstanceId),
        required("adapter_kind", &S::adapterKind),
        required("backend_id", &S::backendId),
        defaulted("backend_session_id", &S::backendSessionId),
        required("pool_key_digest", &S::poolKeyDigest),
        defaulted("negotiated_protocol_version", &S::negotiatedProtocolVersion),
        defaulted("capability_snapshot", &S::capabilitySnapshot),
        required("terminal_mode", &S::terminalMode),
        required("state", &S::state),
        defaulted("cancellation_requested", &S::cancellationRequested),
        defaulted("cancellation_confirmed", &S::cancellationConfirmed),
        required("created_at_ms", &S::createdAtMs),
        required("updated_at_ms", &S::updatedAtMs),
        defaulted("lost_at_ms", &S::lostAtMs),
        defaulted("execution_source_id", &S::executionSourceId),
        defaulted("execution_epoch", &S::executionEpoch),
        defaulted("execution_binding_digest", &S::executionBindingDigest),
        defaulted("execution_workspace_access", &S::executionWorkspaceAccess),
        defaulted("execution_cursor", &S::executionCursor),
        defaulted("execution_last_observation_digest", &S::executionLastObservationDigest),
    };
  }
  bool operator==(const RuntimeSession&) const = default;
};

// The text of one agent message of a runtime session as assembled so far,
// identified by (runtimeSessionId, runtimeMessageId). revisionOrOffset is the
// revision of an upserted message or the text offset appended chunks reached.
struct RuntimeMessage {
  std::string runtimeSessionId;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeMessageId;
  MessageObservationKind observationKind = MessageObservationKind::AgentMessage;
  std::uint64_t revisionOrOffset = 0;
  std::string text;
  bool finalized = false;
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using M = RuntimeMessage;
    return records::FieldTable{
        required("runtime_session_id", &M::runtimeSessionId),
        required("run_id", &M::runId),
        required("run_generation", &M::runGeneration),
        required("runtime_message_id", &M::runtimeMessageId),
        required("observation_kind", &M::observationKind),
        required("revision_or_offset", &M::revisionOrOffset),
        required("text", &M::text),
        defaulted("finalized", &M::finalized),
        required("created_at_ms", &M::createdAtMs),
        required("updated_at_ms", &M::updatedAtMs),
    };
  }
  bool operator==(const RuntimeMessage&) const = default;
};

}  // namespace orvex::divida
