// The workflow_catalog tool's answer: one entry per workflow grant of the
// calling run's authority, described from the granted attachment revision,
// so an agent knows which workflows it may propose or start and with what
// input. Reads only; keeps no receipt.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/records/orchestration/workflow_attachment.h"
#include "divida/records/runs/invocation_authority.h"

namespace orvex::divida {

// No member is optional; field order is the answer's key order.
struct WorkflowCatalogEntry {
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::string displayName;
  std::string intentDescription;
  InvocationAuthority invocationAuthority = InvocationAuthority::UserOnly;
  std::string inputSchemaJson;
  std::string inputSchemaDigest;
  std::vector<std::string> allowedDelegateAgentIds;
  std::vector<std::string> allowedDestinationRoomIds;
  std::uint32_t maximumConcurrentInvocations = 0;
  std::uint32_t timeoutSeconds = 0;
  std::uint32_t maximumDelegationDepth = 0;
  std::uint32_t maximumDelegationFanOut = 0;
  std::uint32_t maximumSpecialistConcurrency = 0;

  static constexpr auto fields() {
    using records::required;
    using E = WorkflowCatalogEntry;
    return records::FieldTable{
        required("attachment_id", &E::attachmentId),
        required("attachment_revision", &E::attachmentRevision),
        required("display_name", &E::displayName),
        required("intent_description", &E::intentDescription),
        required("invocation_authority", &E::invocationAuthority),
        required("input_schema_json", &E::inputSchemaJson),
        required("input_schema_digest", &E::inputSchemaDigest),
        required("allowed_delegate_agent_ids", &E::allowedDelegateAgentIds),
        required("allowed_destination_room_ids", &E::allowedDestinationRoomIds),
        required("maximum_concurrent_invocations", &E::maximumConcurrentInvocations),
        required("timeout_seconds", &E::timeoutSeconds),
        required("maximum_delegation_depth", &E::maximumDelegationDepth),
        required("maximum_delegation_fan_out", &E::maximumDelegationFanOut),
        required("maximum_specialist_concurrency", &E::maximumSpecialistConcurrency),
    };
  }
  bool operator==(const WorkflowCatalogEntry&) const = default;
};

WorkflowCatalogEntry catalogEntryOf(const WorkflowAttachment& attachment);

// {"tool":"workflow_catalog","entries":[...]}; no `replayed` member.
void writeWorkflowCatalogResult(json::Writer& w, std::span<const WorkflowCatalogEntry> entries);

}  // namespace orvex::divida
