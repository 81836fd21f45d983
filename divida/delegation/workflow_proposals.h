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
// Retired proposals removed by one pass of the history compaction, so that
// one event's change list stays small.
inline constexpr std::size_t kMaxRetiredProposalsPerPass = 64;
inline constexpr std::string_view kProposalHistoryCompactedSummary = "retired workflow proposal history compacted";

struct WorkflowProposalResult {
  WorkflowRun run;
  WorkflowProposal proposal;
  bool replayed = false;
};

// The proposal's approval payload digest: SHA-256 of {"parent_run_id",
// "parent_run_generation","policy_digest","proposal":<invocation>}.
std::string workflowProposalPayloadDigest(std::string_view parentRunId, std::uint64_t parentRunGeneration,
                                          std::string_view policyDigest, const WorkflowInvocation& invocation);

struct ProposalReceiptCounts {
  std::size_t all = 0;
  std::size_t ofRun = 0;  // those proposed by the run asked about
};

// The proposal receipts stored, in all and of `parentRunId`; CorruptStore
// when one carries no valid proposal of its own entity.
Result<ProposalReceiptCounts> countWorkflowProposalReceipts(const DurableState& state, std::string_view parentRunId);

// Makes room for one more proposal of `parentRunId` at `nowMs`: settles the
// pending proposals whose run ended or whose time ran out, then, while the
// proposal history (or the receipt list) is full, removes retired
// proposals (the proposing run ended or is cancelling and the proposed
// workflow run no longer waits for approval): their receipts and, where
// still stored, their decided and consumed approvals, at most
// kMaxRetiredProposalsPerPass a pass, each pass with one event of approval
// deletions. A later call with a retired key makes a new proposal, which
// then meets the workflow run that kept its id. StoreFull when the history,
// the run's share of it, the approvals or the receipts stay full;
// CorruptStore when a retired proposal does not match its records; the
// sweep's and the approval compaction's errors. Staged onto the open change.
Result<void> compactWorkflowProposalHistory(DurableState& state, std::string_view parentRunId, std::int64_t nowMs);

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
