// A workflow proposal ties an approval, a waiting workflow run and the run
// that proposed it together. Its own form rules, and the test that an
// approval is the one a proposal names.
//
// Pure functions; no allocation; thread-safe.
#pragma once

#include "divida/base/error.h"
#include "divida/records/delegation/receipt_records.h"
#include "divida/records/runs/approval_records.h"

namespace orvex::divida {

// The four ids canonical (InvalidUuid); then a non-zero attachment
// revision, a request time not negative and an expiry after the request
// (InvalidEventEnvelope).
Result<void> validateWorkflowProposal(const WorkflowProposal& proposal);

// Whether `approval` carries a workflow invocation that matches the
// proposal: same proposal id and parent run, same workflow run and
// attachment revision, same request time, and an expiry equal to the
// proposal's.
bool sameWorkflowProposal(const WorkflowProposal& proposal, const Approval& approval);

}  // namespace orvex::divida
