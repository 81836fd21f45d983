// Starting a workflow run: one run of one definition revision, named either
// through a workflow attachment revision (which fixes the definition and
// who may start it) or, where the actor allows it, by the definition
// itself; one step run per step (the root steps runnable, the others
// blocked), one receipt under the request's idempotency key, one event. A
// repeat of a start under its key answers the same run as replayed and
// changes nothing; another request under the key is refused.
//
// Not thread-safe: called with the state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/writer.h"
#include "common/records/fields.h"
#include "divida/base/error.h"
#include "divida/records/orchestration/invocation_actor.h"
#include "divida/records/orchestration/workflow_records.h"
#include "divida/state/durable_state.h"
#include "divida/state/state_change.h"

namespace orvex::divida {

inline constexpr std::string_view kWorkflowRunAdmittedSummary = "workflow run admitted";

// The input of a run is kept opaque; this bounds what a start may carry.
inline constexpr std::size_t kMaxWorkflowInputBytes = 65536;

// The params of workflow.start, in the order of its digest text. A start
// names an attachment (id and revision) or a definition (a non-empty id or
// a revision other than 0), never both.
struct WorkflowStartRequest {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::optional<std::string> attachmentId;
  std::optional<std::uint64_t> attachmentRevision;
  std::string definitionId;
  std::uint64_t definitionRevision = 0;
  std::string runId;  // chosen by the caller; definition starts only
  std::string inputJson = "{}";
  std::string idempotencyKey;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = WorkflowStartRequest;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        defaulted("attachment_id", &P::attachmentId),
        defaulted("attachment_revision", &P::attachmentRevision),
        defaulted("definition_id", &P::definitionId),
        defaulted("definition_revision", &P::definitionRevision),
        defaulted("run_id", &P::runId),
        defaulted("input_json", &P::inputJson),
        required("idempotency_key", &P::idempotencyKey),
    };
  }
  bool operator==(const WorkflowStartRequest&) const = default;
};

// SHA-256 (lowercase hex) of {"params":<request>,"authority":<actor>},
// compact, absent keys left out: a repeat under the same key must match in
// every member and in who starts it, the protocol pair included.
std::string workflowStartRequestDigest(const WorkflowStartRequest& request, const InvocationActor& actor);

struct WorkflowStartResult {
  WorkflowRun run;
  bool replayed = false;
};

// Starts a run as `actor` at `nowMs`, staged onto the state's open change
// (or one of its own). DurabilityUnavailable, InvalidIdempotencyKey,
// InvalidWorkflowAuthority, UnknownRun, StaleRunGeneration,
// TerminalRunImmutable, InvalidWorkflowInput, IdempotencyConflict,
// CorruptStore, UnknownWorkflowAttachment, WorkflowTriggerDenied,
// WorkflowAuthorityDenied, UnknownWorkflowDefinition, the definition
// check's errors, WorkflowConcurrencyLimit, StoreFull, InvalidWorkflowRunId,
// WorkflowRunIdentityConflict, the event validator's errors or OutOfMemory;
// any failure leaves the state as it was.
Result<WorkflowStartResult> startWorkflowRun(DurableState& state, const WorkflowStartRequest& request,
                                             const InvocationActor& actor, std::int64_t nowMs);

// The run limits every start meets: the definition revision's active runs
// below its maximum_concurrent_runs and, when the start goes through an
// attachment, that attachment's below its maximum_concurrent_invocations;
// else WorkflowConcurrencyLimit.
Result<void> checkWorkflowRunLimits(const StateSections& state, const WorkflowDefinition& definition,
                                   const WorkflowAttachment* attachment);

// Stages a new `run` of `definition` (its current steps the root steps):
// the run and one step run per step in definition order, the current steps
// runnable and the others blocked, added in that order to `event`'s
// changes. Every start, by a client, an agent or a routine firing, begins a
// run this way.
void stageWorkflowRun(StateChange& change, EventInput& event, const WorkflowRun& run,
                      const WorkflowDefinition& definition, std::int64_t nowMs);

// {"run":...,"replayed":...}, absent keys left out.
void writeWorkflowStartResult(json::Writer& w, const WorkflowStartResult& result);

}  // namespace orvex::divida
