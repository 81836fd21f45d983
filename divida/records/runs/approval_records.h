// Approval: the durable record of one consent question about one run, bound
// to the run generation, payload digest, nonce and policy digest under which
// it was asked; with the runtime delivery of its decision to the agent
// process that waits for it.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order; absent optional values are null
// when read.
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
#include "divida/records/runs/workflow_invocation.h"

namespace orvex::divida {

// Enumerations. Their declaration order is part of the stored format: a
// reader accepts a member's index in place of its word.

enum class ApprovalActionKind : std::uint8_t {
  FileMutation,
  ProcessExecution,
  NetworkAccess,
  ExternalMutation,
  WorkflowInvocation,
};

// Pending until decided; a decision is given once and never changed.
enum class ApprovalDecision : std::uint8_t { Pending, Approved, Denied, Cancelled, Expired };

// How far a consent reaches.
enum class ApprovalScope : std::uint8_t { Action, Run, WorkspaceUntil };

enum class RuntimeDeliveryState : std::uint8_t { AwaitingDecision, PendingDelivery, Delivered, Failed, Expired };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::ApprovalActionKind> {
  static constexpr std::array<std::string_view, 5> names{"file_mutation", "process_execution", "network_access",
                                                         "external_mutation", "workflow_invocation"};
};

template <>
struct EnumNames<divida::ApprovalDecision> {
  static constexpr std::array<std::string_view, 5> names{"pending", "approved", "denied", "cancelled", "expired"};
};

template <>
struct EnumNames<divida::ApprovalScope> {
  static constexpr std::array<std::string_view, 3> names{"action", "run", "workspace_until"};
};

template <>
struct EnumNames<divida::RuntimeDeliveryState> {
  static constexpr std::array<std::string_view, 5> names{"awaiting_decision", "pending_delivery", "delivered",
                                                         "failed", "expired"};
};

}  // namespace orvex::records

namespace orvex::divida {

// How a decision reaches the agent process that asked: the runtime session
// and process instance it waits in, the binding digest of its request and
// where the delivery stands.
struct RuntimeDelivery {
  std::string runtimeSessionLinkId;
  std::string processInstanceId;
  std::string requestPayloadBindingDigest;
  RuntimeDeliveryState state = RuntimeDeliveryState::AwaitingDecision;
  std::optional<std::int64_t> updatedAtMs;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using D = RuntimeDelivery;
    return records::FieldTable{
        required("runtime_session_link_id", &D::runtimeSessionLinkId),
        required("process_instance_id", &D::processInstanceId),
        required("request_payload_binding_digest", &D::requestPayloadBindingDigest),
        required("state", &D::state),
        defaulted("updated_at_ms", &D::updatedAtMs),
    };
  }
  bool operator==(const RuntimeDelivery&) const = default;
};

// The reader takes any decision with any combination of the optional
// fields; which combinations may be stored is the validator's business.
struct Approval {
  std::string id;
  std::string runId;
  ApprovalActionKind actionKind = ApprovalActionKind::FileMutation;
  std::string normalizedTarget;
  std::string payloadDigest;
  std::optional<std::string> nonce;
  std::optional<std::uint64_t> runGeneration;
  std::optional<std::string> policyDigest;
  ApprovalDecision decision = ApprovalDecision::Pending;
  std::optional<std::string> actor;
  std::optional<ApprovalScope> scope;
  std::int64_t requestedAtMs = 0;
  std::optional<std::int64_t> resolvedAtMs;
  std::optional<std::int64_t> expiresAtMs;
  std::optional<std::int64_t> consumedAtMs;
  std::optional<WorkflowInvocation> workflowProposal;
  std::optional<RuntimeDelivery> runtimeDelivery;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using A = Approval;
    return records::FieldTable{
        required("id", &A::id),
        required("run_id", &A::runId),
        required("action_kind", &A::actionKind),
        required("normalized_target", &A::normalizedTarget),
        required("payload_digest", &A::payloadDigest),
        defaulted("nonce", &A::nonce),
        defaulted("run_generation", &A::runGeneration),
        defaulted("policy_digest", &A::policyDigest),
        required("decision", &A::decision),
        defaulted("actor", &A::actor),
        defaulted("scope", &A::scope),
        required("requested_at_ms", &A::requestedAtMs),
        defaulted("resolved_at_ms", &A::resolvedAtMs),
        defaulted("expires_at_ms", &A::expiresAtMs),
        defaulted("consumed_at_ms", &A::consumedAtMs),
        defaulted("workflow_proposal", &A::workflowProposal),
        defaulted("runtime_delivery", &A::runtimeDelivery),
    };
  }
  bool operator==(const Approval&) const = default;
};

}  // namespace orvex::divida
