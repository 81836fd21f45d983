// WorkflowInvocation: the workflow start that an agent proposed, as an
// approval guarding the proposal keeps it. In a header of its own so that
// the approval records can carry it without the other orchestration records.
//
// Plain value: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// Names the waiting workflow run, the attachment revision it would start
// through, a digest of its input and the key of the call that proposed it.
// Every key is required and always written.
struct WorkflowInvocation {
  std::string workflowRunId;
  std::string attachmentId;
  std::uint64_t attachmentRevision = 0;
  std::string inputDigest;
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::required;
    using I = WorkflowInvocation;
    return records::FieldTable{
        required("workflow_run_id", &I::workflowRunId),
        required("attachment_id", &I::attachmentId),
        required("attachment_revision", &I::attachmentRevision),
        required("input_digest", &I::inputDigest),
        required("idempotency_key", &I::idempotencyKey),
    };
  }
  bool operator==(const WorkflowInvocation&) const = default;
};

}  // namespace orvex::divida
