// Approvals decided: approval.resolve's checks and resolution (a runtime-
// bound approval waits for delivery to its agent; any other is consumed at
// once), the resolution of a workflow proposal that also starts or cancels
// the proposed workflow run, the sweep that expires or cancels pending
// proposals, the compaction that makes room in a full approval table, and
// the runtime-binding check used when an agent's request becomes an
// approval or its delivery is recorded.
//
// Every resolution is one event and one commit; a check that fails leaves
// every record as it was.
//
// Not thread-safe: state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/records/record_validators.h"  // kMaxApprovalActorBytes
#include "divida/records/runs/approval_records.h"

namespace orvex::divida {

// One compaction removes at most this many approvals, which bounds its event.
inline constexpr std::size_t kMaxCompactedApprovals = 64;
inline constexpr std::string_view kProposalParentInactiveActor = "divida-workflow-proposal-parent-inactive";
inline constexpr std::string_view kProposalExpiryActor = "divida-workflow-proposal-expiry";
inline constexpr std::string_view kApprovalResolvedSummary = "approval resolved";
inline constexpr std::string_view kProposalsCompactedSummary = "terminal workflow proposal approvals compacted";

struct ApprovalResolveParams {
  std::string approvalId;
  ApprovalDecision decision = ApprovalDecision::Pending;
  std::string nonce;
  std::string actor;
  std::uint64_t runGeneration = 0;
  std::string payloadDigest;
};

// approval.resolve: decides the approval when the caller presents its
// bindings again (nonce, run generation, payload digest) and the approval
// was asked under `policyDigest`. Checks in this order, the first failure
// returned with nothing changed: DurabilityUnavailable,
// InvalidApprovalDecision (pending asked), UnknownApproval,
// ApprovalAlreadyConsumed, ApprovalExpired (at or after its deadline),
// ApprovalBindingMismatch, UnknownRun, ApprovalBindingMismatch (the run is
// of another generation, has ended, or is cancelling while the approval is
// a workflow proposal), ApprovalDeliveryStateMismatch, InvalidApproval (a
// malformed actor or a request time before the approval's). A workflow
// proposal is then resolved by resolveApproval. Any other approval takes
// the decision; a runtime-bound one moves to pending_delivery and is
// consumed only when delivered, any other is consumed now. Returns the
// approval as stored; an error of the commit leaves the change in memory.
Result<Approval> resolveApprovalRequest(DurableState& state, const ApprovalResolveParams& params,
                                        std::string_view policyDigest, std::int64_t nowMs);

// Decides the pending workflow-proposal approval at `position` (the caller
// has checked the decision is not pending and the state is durable): an
// approval starts the proposed workflow run with its root steps runnable;
// any other decision cancels it and all its step runs. The workflow run
// must still wait for exactly this proposal with every step run blocked and
// empty (ApprovalBindingMismatch; UnknownWorkflowRun,
// UnknownWorkflowDefinition, CorruptStore for a step without step run).
// One event carries the workflow run, the rebuilt step runs and the
// approval; the approval is decided and consumed at once. Times earlier
// than the records' own are raised to them.
Result<Approval> resolveApproval(DurableState& state, std::size_t position, ApprovalDecision decision,
                                 std::string_view actor, std::int64_t nowMs);

// Cancels every pending proposal whose run has ended or is cancelling, and
// expires every other pending proposal whose deadline is at or before
// `nowMs`; each resolution commits on its own. The number resolved;
// DurabilityUnavailable, CorruptStore (a proposal whose run is missing) or
// the first error of resolveApproval, the resolutions before it kept.
Result<std::uint64_t> sweepWorkflowProposalExpiry(DurableState& state, std::int64_t nowMs);

// With a full table (2048 approvals): removes up to 64 decided and consumed
// workflow-proposal approvals, in table order, with one event of
// entity_delete changes, when that frees enough room; all it found, not
// only the room needed. Each must match its workflow_proposal receipt, else
// CorruptStore and nothing changes. The number removed (0 when the table
// is not full or too few can go).
Result<std::uint64_t> compactTerminalProposalApprovals(DurableState& state, std::int64_t nowMs);

// The runtime session `runtimeSessionLinkId` exists (UnknownRuntimeSession)
// and serves the approval's run and run generation in process
// `processInstanceId` (ApprovalDeliveryBindingMismatch). Changes nothing.
Result<void> checkApprovalRuntimeBinding(const DurableState& state, const Approval& approval,
                                         std::string_view runtimeSessionLinkId, std::string_view processInstanceId);

}  // namespace orvex::divida
