// Approvals decided: approval.resolve's checks and resolution (a runtime-
// bound approval waits for delivery to its agent; any other is consumed at
// once), the resolution of a workflow proposal that also starts or cancels
// the proposed workflow run, the sweep that expires or cancels pending
// proposals, the compaction that makes room in a full approval table, and
// the runtime-binding check used when an agent's request becomes an
// approval or its delivery is recorded.
//
// Not thread-safe: state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divida/core/durable_state.h"
#include "divida/core/error.h"
#include "divida/runs/approval_records.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxApprovals = 2048;
inline constexpr std::size_t kMaxCompactedApprovals = 64;
inline constexpr std::size_t kMaxApprovalActorBytes = 128;
inline constexpr std::string_view kProposalParentInactiveActor = "divida-workflow-proposal-parent-inactive";
inline constexpr std::string_view kProposalExpiryActor = "divida-workflow-proposal-expiry";

struct ApprovalResolveParams {
  std::string approvalId;
  ApprovalDecision decision = ApprovalDecision::Pending;
  std::string nonce;
  std::string actor;
  std::uint64_t runGeneration = 0;
  std::string payloadDigest;
};

std::optional<std::size_t> findApprovalIndex(const DurableState& state, std::string_view id);

Result<Approval> resolveApprovalRequest(DurableState& state, const ApprovalResolveParams& params,
                                        std::string_view policyDigest, std::int64_t nowMs);
Result<Approval> resolveApproval(DurableState& state, std::size_t position, ApprovalDecision decision,
                                 std::string_view actor, std::int64_t nowMs);
Result<std::uint64_t> sweepWorkflowProposalExpiry(DurableState& state, std::int64_t nowMs);
Result<std::uint64_t> compactTerminalProposalApprovals(DurableState& state, std::int64_t nowMs);
Result<void> checkApprovalRuntimeBinding(const DurableState& state, const Approval& approval,
                                         std::string_view runtimeSessionLinkId, std::string_view processInstanceId);

}  // namespace orvex::divida
