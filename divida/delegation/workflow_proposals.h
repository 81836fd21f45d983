// Workflow proposals: an agent whose run holds a workflow grant proposes
// that a workflow be run. Nothing starts at once: the workflow run is
// created waiting for approval with every step run blocked, and an approval
// of kind workflow_invocation waits for a person. The proposal ties the
// approval, the workflow run and the proposing run together; it is kept in
// the call's orchestration receipt and mirrored in the approval. A repeat of
// the key with the same request answers the same proposal as replayed.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <string>

#include "divida/base/error.h"
#include "divida/orchestration/workflow_start.h"
#include "divida/records/delegation/receipt_records.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"

namespace orvex::divida {

inline constexpr std::string_view kWorkflowProposedSummary = "workflow invocation proposed";
// How long a proposal waits for its decision.
inline constexpr std::int64_t kWorkflowProposalLifetimeMs = 300000;
// Proposal receipts kept at most, in all and per proposing run.
inline constexpr std::size_t kMaxProposalReceipts = 1024;
inline constexpr std::size_t kMaxProposalReceiptsPerRun = 64;

struct WorkflowProposalResult {
  WorkflowRun run;
  WorkflowProposal proposal;
  bool replayed = false;
};

// The proposal's approval payload digest: SHA-256 of {"parent_run_id",
// "parent_run_generation","policy_digest","proposal":<invocation>}.
std::string workflowProposalPayloadDigest(std::string_view parentRunId, std::uint64_t parentRunGeneration,
                                          std::string_view policyDigest, const WorkflowInvocation& invocation);

// Proposes `request` (an attachment revision, its input and key) as the
// attached agent `actor` at `nowMs`, staged onto the state's open change.
// DurabilityUnavailable, InvalidIdempotencyKey, InvalidWorkflowAuthority,
// UnknownRun, StaleRunGeneration, TerminalRunImmutable,
// WorkflowAuthorityDenied, IdempotencyConflict, CorruptStore,
// UnknownWorkflowAttachment, WorkflowTriggerDenied,
// UnknownWorkflowDefinition, the definition check's errors,
// WorkflowConcurrencyLimit, StoreFull, WorkflowRunIdentityConflict,
// ApprovalIdentityConflict or the event validator's errors; any failure
// leaves the state as it was.
Result<WorkflowProposalResult> proposeWorkflowInvocation(DurableState& state, const WorkflowStartRequest& request,
                                                         const InvocationActor& actor, std::int64_t nowMs);

}  // namespace orvex::divida
