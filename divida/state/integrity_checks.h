// The small checks of the integrity pass over a loaded document: bounded
// sets of texts and ids, the form of a workflow step run, the state table
// of a delegation join, and the tests that a continuation run or a workflow
// run is the one its join, human input request or proposal would have made.
// Only the load-time checks use them.
//
// Pure functions over the caller's records; no allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "divida/base/error.h"
#include "divida/records/delegation/human_input_records.h"
#include "divida/records/delegation/join_records.h"
#include "divida/records/delegation/receipt_records.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/records/record_validators.h"
#include "divida/records/runs/records.h"

namespace orvex::divida {

// At most 64 entries of 1..256 bytes, no two equal; else CorruptStore.
Result<void> validateTextSet(std::span<const std::string> texts);

// At most 64 canonical ids, no two equal; else CorruptStore.
Result<void> validateUuidSet(std::span<const std::string> ids);

// InvalidCanonicalId, InvalidWorkflowStepRun or DuplicateIdentifier at the
// first broken rule: a canonical workflow run id; a step id of 1..256
// bytes, at most 64 tasks and delegations and a non-zero attempt; canonical,
// distinct task ids then delegation ids; no ids while blocked or runnable.
Result<void> validateWorkflowStepRun(const WorkflowStepRun& stepRun);

// Every entry of `subset` occurs in `set` (an empty subset always does).
bool isStringSubset(std::span<const std::string> subset, std::span<const std::string> set);

// A join's outcome, continuation state, completion, summary and
// continuation run agree, and its summary and run id are well formed.
bool validateDelegationJoinState(const DelegationJoin& join);

// The continuation run stays where its parent was (task, workspace,
// computer, environment, lineage) and was created no earlier than `since`.
bool continuationInheritsParent(const Run& continuation, const Run& parent, std::int64_t since);

// A run in `state` may have waited for the user or on delegations and left
// that wait: it has started. A join or request cancelled as its run left
// the wait names such a run, whether it ended or works again.
bool mayHaveLeftAWait(RunState state);

// `run` is the continuation that a satisfied join of `parent` queued.
bool joinContinuationMatches(const Run& run, const Run& parent, const DelegationJoin& join);

// `run` is the continuation that the answer to `request` of `parent` queued.
bool humanInputContinuationMatches(const Run& run, const Run& parent, const HumanInputRequest& request);

// `workflowRun` is the run that `proposal` proposed.
bool proposalMatchesWorkflowRun(const WorkflowProposal& proposal, const WorkflowRun& workflowRun);

}  // namespace orvex::divida
