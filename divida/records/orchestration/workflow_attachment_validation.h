// The validity rules of a workflow attachment revision, and the two tests
// that decide whether a delegation may reach an agent in a room: the
// attachment's own allow lists and the delegation grants of a run's
// orchestration authority.
//
// Pure functions over the given records; no allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "divida/base/error.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/runs/orchestration_authority.h"

namespace orvex::divida {

inline constexpr std::size_t kMaxAttachmentDisplayNameBytes = 256;
inline constexpr std::size_t kMaxAttachmentIntentDescriptionBytes = 16384;
inline constexpr std::size_t kMaxAttachmentTriggerKinds = 64;
inline constexpr std::size_t kMaxAttachmentInputSchemaBytes = 65536;
inline constexpr std::size_t kMaxAttachmentAllowListEntries = 64;
inline constexpr std::uint32_t kMaxAttachmentDelegationDepth = 8;
inline constexpr std::uint32_t kMaxAttachmentDelegationFanOut = 32;
inline constexpr std::uint32_t kMaxAttachmentSpecialistConcurrency = 32;

// Success, or the error of the first broken rule: InvalidCanonicalId for a
// malformed id (the three record ids, then allow-list entries, then policy
// ids), InvalidWorkflowAttachment for a bound, DuplicateValue for a trigger
// kind listed twice, DuplicateIdentifier for an allow-list entry listed twice.
Result<void> validateWorkflowAttachment(const WorkflowAttachment& attachment);

// Whether a delegation under `attachment` may target `agentId` in `roomId`:
// the attachment is enabled, lets agents invoke, and lists both ids (exact
// bytes).
bool attachmentAllowsDelegate(const WorkflowAttachment& attachment, std::string_view agentId,
                              std::string_view roomId);

// The first grant, in list order, for exactly this destination agent and
// room; nullptr when there is none. The pointer is into `grants`.
const DelegationGrant* findDelegationGrant(std::span<const DelegationGrant> grants,
                                           std::string_view destinationAgentId,
                                           std::string_view destinationRoomId);

}  // namespace orvex::divida
