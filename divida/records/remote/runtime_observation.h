// One item of an execution source's observation stream: an envelope naming
// the stream (source, epoch, sequence) and the run, session and process it
// belongs to, around a flat body of which each kind uses a subset.
//
// Observations are never stored. They travel in two forms: the full form
// (absent optional keys as null) in runtime/executionPush events, and the
// canonical form (absent keys left out) that the observation digest hashes,
// so that two senders who differ only in writing null or leaving a key out
// agree on the digest.
//
// Plain values; the free functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/records/remote/records.h"
#include "divida/records/runs/approval_records.h"

namespace orvex::divida {

// Declaration order is part of the wire form: a reader accepts an index in
// place of the word.
enum class ObservationKind : std::uint8_t {
  SessionReady,
  UserMessageAck,
  AgentMessage,
  Thought,
  Plan,
  ToolCall,
  ToolCallUpdate,
  PermissionRequest,
  State,
  Usage,
  DisplayTerminal,
  AvailableCommands,
  ConfigurationUpdate,
  ProtocolFault,
};

// How an agent_message observation changes the message text.
enum class MessageMutationKind : std::uint8_t { None, Append, Upsert };

// What a loss takes down: one session, or the whole agent process.
enum class LossScope : std::uint8_t { Session, Process };

// Drawn from the agent's updates, or built by the daemon itself.
enum class ObservationOrigin : std::uint8_t { Backend, Host };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::ObservationKind> {
  static constexpr std::array<std::string_view, 14> names{
      "session_ready",    "user_message_ack", "agent_message", "thought", "plan",
      "tool_call",        "tool_call_update", "permission_request",       "state",
      "usage",            "display_terminal", "available_commands",       "configuration_update",
      "protocol_fault"};
};

template <>
struct EnumNames<divida::MessageMutationKind> {
  static constexpr std::array<std::string_view, 3> names{"none", "append", "upsert"};
};

template <>
struct EnumNames<divida::LossScope> {
  static constexpr std::array<std::string_view, 2> names{"session", "process"};
};

template <>
struct EnumNames<divida::ObservationOrigin> {
  static constexpr std::array<std::string_view, 2> names{"backend", "host"};
};

}  // namespace orvex::records

namespace orvex::divida {

// The four enumerated members always hold a value (their defaults are what
// a reader takes for a missing key; null for them is refused).
struct ObservationBody {
  ObservationKind kind = ObservationKind::SessionReady;
  std::string backendSessionId;
  std::optional<std::string> stableId;
  std::optional<std::uint64_t> revisionOrOffset;
  std::optional<std::string> text;
  std::optional<RuntimeSessionState> state;
  std::optional<std::string> stopReason;
  std::optional<std::int64_t> requestIdInteger;
  std::optional<std::string> requestIdString;
  MessageMutationKind messageMutation = MessageMutationKind::None;
  std::optional<std::string> permissionBindingDigest;
  ApprovalActionKind approvalActionKind = ApprovalActionKind::ExternalMutation;
  LossScope lossScope = LossScope::Session;
  ObservationOrigin origin = ObservationOrigin::Backend;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using B = ObservationBody;
    return records::FieldTable{
        required("kind", &B::kind),
        required("backend_session_id", &B::backendSessionId),
        defaulted("stable_id", &B::stableId),
        defaulted("revision_or_offset", &B::revisionOrOffset),
        defaulted("text", &B::text),
        defaulted("state", &B::state),
        defaulted("stop_reason", &B::stopReason),
        defaulted("request_id_integer", &B::requestIdInteger),
        defaulted("request_id_string", &B::requestIdString),
        defaulted("message_mutation", &B::messageMutation),
        defaulted("permission_binding_digest", &B::permissionBindingDigest),
        defaulted("approval_action_kind", &B::approvalActionKind),
        defaulted("loss_scope", &B::lossScope),
        defaulted("origin", &B::origin),
    };
  }

  bool operator==(const ObservationBody&) const = default;
};

// Every envelope key is required.
struct RuntimeObservation {
  std::uint64_t sequence = 0;
  std::string sourceId;
  std::string streamEpoch;
  std::string coordinatorId;
  std::string runId;
  std::uint64_t runGeneration = 0;
  std::string runtimeSessionId;
  std::string processInstanceId;
  std::string executionBindingDigest;
  std::int64_t observedAtMs = 0;
  ObservationBody observation;

  static constexpr auto fields() {
    using records::required;
    using O = RuntimeObservation;
    return records::FieldTable{
        required("sequence", &O::sequence),
        required("source_id", &O::sourceId),
        required("stream_epoch", &O::streamEpoch),
        required("coordinator_id", &O::coordinatorId),
        required("run_id", &O::runId),
        required("run_generation", &O::runGeneration),
        required("runtime_session_id", &O::runtimeSessionId),
        required("process_instance_id", &O::processInstanceId),
        required("execution_binding_digest", &O::executionBindingDigest),
        required("observed_at_ms", &O::observedAtMs),
        required("observation", &O::observation),
    };
  }

  bool operator==(const RuntimeObservation&) const = default;
};

// The full form (absent keys as null), as runtime/executionPush carries it.
void writeRuntimeObservation(json::Writer& w, const RuntimeObservation& observation);

// The canonical form: compact, absent optional keys left out, the four
// enumerated body members always written.
std::string canonicalRuntimeObservation(const RuntimeObservation& observation);

// SHA-256 of the canonical form alone, as 64 lowercase hex digits.
std::string runtimeObservationDigest(const RuntimeObservation& observation);

// Subscription ids named by the unsubscribe methods: 1 to 128 bytes of
// ASCII letters, digits, '-', '.', ':' and '_'.
bool isSubscriptionIdText(std::string_view text);

}  // namespace orvex::divida
