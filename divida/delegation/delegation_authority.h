// Delegation authority: whether a parent run may hand work to a named agent
// in a named room, and under which limits. The answer is gathered from the
// parent run's credential binding (who delegates), the delegation the parent
// run itself carries out (how deep the chain is and who is above), the
// workflow attachment that allows the delegation (its limits), and the
// parent run's orchestration authority (the grant and its credential
// default). Only the submit path calls these, for a client's request and
// for an agent's tool call alike; the tool path names its calling agent.
//
// Both functions only read the state. Not thread-safe: called with the
// state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "divida/base/error.h"
#include "divida/records/delegation/delegation_records.h"
#include "divida/records/runs/records.h"
#include "divida/state/state_sections.h"

namespace orvex::divida {

// The deepest a chain of delegations may nest, and the most open
// delegations one parent run generation may hold, whatever an attachment
// says.
inline constexpr std::uint32_t kMaxDelegationDepth = 8;
inline constexpr std::uint32_t kMaxDelegationFanOut = 32;

// What a tool call adds to a submit: the agent that calls, which must be
// the agent of the parent run's binding. A client's submit has none.
struct DelegationCallerAuthority {
  std::optional<std::string> sourceAgentId;
};

// What the submit path needs of a delegation request to resolve it.
struct DelegationTarget {
  std::string_view sourceRoomId;
  std::string_view sourceThreadId;
  std::string_view destinationAgentId;
  std::string_view destinationRoomId;
  std::optional<std::string_view> workflowRunId;
  CredentialPolicy credentialPolicy = CredentialPolicy::DestinationDefault;
};

struct DelegationAuthorityResolution {
  std::string sourceAgentId;
  std::vector<std::string> ancestorAgentIds;
  std::string parentCredentialBindingId;
  std::string authorityAttachmentId;
  std::uint64_t authorityAttachmentRevision = 0;
  CredentialProfileSnapshot destinationCredentialDefault;
  std::uint32_t parentDepth = 0;
  std::uint32_t maximumDepth = 0;
  std::uint32_t maximumFanOut = 0;
  std::uint32_t specialistLimit = 0;
  bool inheritanceAllowed = false;
};

// The attachment a workflow run was started through, null for a run
// started by definition: UnknownWorkflowRun, or CorruptStore when the run
// names an attachment revision that is not stored.
Result<const WorkflowAttachment*> findWorkflowRunAttachment(const StateSections& state, std::string_view workflowRunId);

// Whether `attachment` lists the agent and the room among those it lets a
// delegation go to (its enablement and authority aside).
bool attachmentListsDestination(const WorkflowAttachment& attachment, std::string_view agentId,
                                std::string_view roomId);

// MissingCredentialBinding, DelegationParentMismatch, CorruptStore,
// DelegationDepthExceeded, UnknownWorkflowRun, DelegationAuthorityDenied or
// CredentialInheritanceDenied, checked in that order of concern: the
// binding, the parent delegation, the workflow run and its attachment, the
// grant, the workflow grants, inheritance, the calling agent.
Result<DelegationAuthorityResolution> resolveDelegationAuthority(const StateSections& state,
                                                                 const DelegationTarget& target,
                                                                 const Run& parentRun,
                                                                 const DelegationCallerAuthority* caller);

// InvalidCanonicalId (the destination, an ancestor), DuplicateIdentifier
// (an ancestor listed twice), DelegationDepthExceeded,
// DelegationFanOutExceeded or DelegationCycle (the destination is an
// ancestor).
Result<void> checkDelegationLimits(std::span<const std::string> ancestorAgentIds, std::string_view destinationAgentId,
                                   std::uint32_t parentDepth, std::uint32_t maximumDepth, std::size_t openSiblings,
                                   std::uint32_t maximumFanOut);

}  // namespace orvex::divida
