// Submitting a delegation: a running parent run hands one piece of its work
// to another agent. The request is checked against the parent run, the
// authority that allows it (delegation_authority.h) and, for a workflow
// step, against the step; the delegation is stored "offered" with no child
// work, with one receipt under the request's idempotency key and one
// "delegation admitted" event. A repeat under the key answers the
// delegation as it now stands, replayed; another request under the key is
// refused. Child work is bound later; no run or task is made here.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/delegation/delegation_authority.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kDelegationAdmittedSummary = "delegation admitted";

// A workflow step id a delegation may name, and the quorum a "quorum" join
// policy may ask for.
inline constexpr std::size_t kMaxDelegationStepIdBytes = 256;
inline constexpr std::uint32_t kMaxDelegationQuorum = 64;

// The params of delegation.submit, in the order of its digest text.
struct DelegationSubmitParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string sourceRoomId;
  std::string sourceThreadId;
  std::string destinationRoomId;
  std::string destinationAgentId;
  std::optional<std::string> parentTaskId;
  std::string parentRunId;
  std::uint64_t parentRunGeneration = 0;
  std::optional<std::string> workflowRunId;
  std::optional<std::string> workflowStepId;
  DelegationContext context;
  JoinPolicy joinPolicy = JoinPolicy::All;
  std::uint32_t quorumRequired = 0;
  CancellationPolicy cancellationPolicy = CancellationPolicy::Cancel;
  CredentialPolicy credentialPolicy = CredentialPolicy::DestinationDefault;
  std::optional<std::int64_t> deadlineMs;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = DelegationSubmitParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("source_room_id", &P::sourceRoomId),
        required("source_thread_id", &P::sourceThreadId),
        required("destination_room_id", &P::destinationRoomId),
        required("destination_agent_id", &P::destinationAgentId),
        defaulted("parent_task_id", &P::parentTaskId),
        required("parent_run_id", &P::parentRunId),
        required("parent_run_generation", &P::parentRunGeneration),
        defaulted("workflow_run_id", &P::workflowRunId),
        defaulted("workflow_step_id", &P::workflowStepId),
        required("context", &P::context),
        required("join_policy", &P::joinPolicy),
        defaulted("quorum_required", &P::quorumRequired),
        required("cancellation_policy", &P::cancellationPolicy),
        defaulted("credential_policy", &P::credentialPolicy),
        defaulted("deadline_ms", &P::deadlineMs),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const DelegationSubmitParams&) const = default;
};

// SHA-256 (lowercase hex) of {"params":<params>,"authority":<caller>},
// compact, absent keys left out at every level; the authority holds the
// caller's source_agent_id when it names one, then an empty
// ancestor_agent_ids. The same params sent by a client and by a tool call
// thus differ, and one can never replay the other.
std::string delegationSubmitRequestDigest(const DelegationSubmitParams& params, const DelegationCallerAuthority* caller);

struct DelegationSubmitResult {
  Delegation delegation;
  bool replayed = false;
};

// Submits at `nowMs`, staged onto the state's open change (or one of its
// own). DurabilityUnavailable, InvalidIdempotencyKey, InvalidDelegation,
// InvalidDelegationAuthority, the context check's errors,
// IdempotencyConflict, CorruptStore, UnknownRun, StaleRunGeneration,
// TerminalRunImmutable, DelegationParentMismatch,
// DelegationWorkspaceMismatch, UnknownArtifact, the authority's and the
// limits' errors, CredentialInheritanceDenied, UnknownWorkflowRun,
// DelegationAuthorityDenied, UnknownWorkflowStep, the step binding's
// errors (workflow_steps.h), StoreFull, DelegationIdentityConflict, the
// event validator's errors or OutOfMemory; any failure leaves the state as
// it was. `caller` is the tool path's authority, null for a client.
Result<DelegationSubmitResult> submitDelegation(DurableState& state, const DelegationSubmitParams& params,
                                                const DelegationCallerAuthority* caller, std::int64_t nowMs);

// {"delegation":...,"replayed":...}, absent keys left out.
void writeDelegationSubmitResult(json::Writer& w, const DelegationSubmitResult& result);

}  // namespace orvex::divida
