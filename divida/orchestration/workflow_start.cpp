/*
 * Admits a new workflow run under an idempotency key. The start checks the key, the actor, any
 * invoking run and the input size. Then a stored receipt settles a repeat by its request digest,
 * before any authority or limit check. Otherwise the start resolves the definition through an
 * attachment or directly, checks limits and capacity, and takes or derives the run id and the root
 * steps. Last, it stages the run, its step runs, one event and one receipt on a single change and
 * installs it.
 */
#include "divida/orchestration/workflow_start.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/records/record_writer.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "divida/base/ids.h"
#include "divida/base/text_screen.h"
#include "divida/orchestration/replayable_result.h"
#include "divida/orchestration/workflow_definitions.h"
#include "divida/orchestration/workflow_roots.h"
#include "divida/orchestration/workflow_runs.h"
#include "divida/state/receipts.h"
#include "divida/state/state_change.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The definition revision a start runs, and the attachment it went through.
struct StartTarget {
  // Null when the start named a definition directly; then no attachment limit applies and the run
  // carries no attachment fields.
  const WorkflowAttachment* attachment = nullptr;
  // A view into the attachment record or into the request, so a target must not outlive the state
  // or request it came from.
  std::string_view definitionId;
  std::uint64_t definitionRevision = 0;
};

// An agent that starts a run must be the agent an attachment offers it to,
// and the attachment must let agents invoke; the user may start through any
// enabled attachment that admits the trigger.
Result<StartTarget> attachmentTarget(const StateSections& state, const WorkflowStartRequest& request,
                                     const InvocationActor& actor) {
  // Attachment mode is chosen when either part is present, so a half-given pair is refused here
  // rather than looked up.
  if (!request.attachmentId || !request.attachmentRevision) return fail(Error::InvalidWorkflowAuthority);
  const WorkflowAttachment* attachment =
      findRecord<WorkflowAttachment>(state, *request.attachmentId, *request.attachmentRevision);
  if (attachment == nullptr) return fail(Error::UnknownWorkflowAttachment);
  // The trigger check comes first, so a trigger the attachment does not list is
  // WorkflowTriggerDenied even for an actor who would also fail authority.
  if (std::ranges::find(attachment->triggerKinds, actor.triggerKind) == attachment->triggerKinds.end()) {
    return fail(Error::WorkflowTriggerDenied);
  }
  if (actor.actor == InvocationActorKind::AttachedAgent) {
    // A missing actor id or revision is a malformed authority, while a present but non-matching
    // one is WorkflowAuthorityDenied.
    if (!actor.actorId || !actor.actorRevision) return fail(Error::InvalidWorkflowAuthority);
    if (*actor.actorId != attachment->agentDefinitionId ||
        *actor.actorRevision != attachment->agentDefinitionRevision || !attachment->enabled ||
        attachment->invocationAuthority != InvocationAuthority::AgentMayInvoke) {
      return fail(Error::WorkflowAuthorityDenied);
    }
  } else if (!attachment->enabled) {
    return fail(Error::WorkflowAuthorityDenied);
  }
  return StartTarget{attachment, attachment->workflowDefinitionId, attachment->workflowDefinitionRevision};
}

// Naming a definition directly bypasses every attachment rule, so only the
// user, and only where the caller allows it, may do so.
Result<StartTarget> definitionTarget(const WorkflowStartRequest& request, const InvocationActor& actor) {
  // A non-user actor, a caller that disallows direct naming, a non-UUID id or a revision of 0 all
  // give the same InvalidWorkflowAuthority.
  if (actor.actor != InvocationActorKind::User || !actor.allowLegacyDefinition || !isUuid(request.definitionId) ||
      request.definitionRevision < 1) {
    return fail(Error::InvalidWorkflowAuthority);
  }
  return StartTarget{nullptr, request.definitionId, request.definitionRevision};
}

Result<void> checkInvokingRun(const DurableState& state, const InvocationActor& actor) {
  // Applies only to a start made from inside a run: that run must exist, match the actor's
  // generation and not be terminal, checked in that order.
  if (!actor.invokingRunId) return {};
  const auto at = findIndex<Run>(state, *actor.invokingRunId);
  if (!at) return fail(Error::UnknownRun);
  const Run& run = state.runs[*at];
  if (run.generation != actor.invokingRunGeneration) return fail(Error::StaleRunGeneration);
  if (isTerminalRunState(run.state)) return fail(Error::TerminalRunImmutable);
  return {};
}

}  // namespace

Result<void> checkWorkflowRunLimits(const StateSections& state, const WorkflowDefinition& definition,
                                   const WorkflowAttachment* attachment) {
  // The >= test means a maximum of 2 admits a start while one run is active and refuses it at two,
  // and a maximum of 0 refuses every start.
  if (countActiveRunsOfDefinition(state, definition.id, definition.revision) >= definition.maximumConcurrentRuns) {
    return fail(Error::WorkflowConcurrencyLimit);
  }
  if (attachment != nullptr && countActiveRunsOfAttachment(state, attachment->id, attachment->revision) >=
                                   attachment->maximumConcurrentInvocations) {
    return fail(Error::WorkflowConcurrencyLimit);
  }
  return {};
}

void stageWorkflowRun(StateChange& change, EventInput& event, const WorkflowRun& run,
                      const WorkflowDefinition& definition, std::int64_t nowMs) {
  // The run's change goes into the event before its step runs, but the run itself is appended to
  // workflowRuns after them.
  event.changes.push_back(EventChange{run});
  for (const WorkflowStep& step : definition.steps) {
    // Whether the step's id is among the run's current steps decides Runnable or Blocked, so the
    // caller's currentStepIds must already hold the root steps.
    const bool root = std::ranges::find(run.currentStepIds, step.id) != run.currentStepIds.end();
    WorkflowStepRun stepRun{run.id, step.id, 1, root ? StepRunState::Runnable : StepRunState::Blocked, {}, {}, nowMs};
    event.changes.push_back(EventChange{stepRun});
    change.append(change.state().workflowStepRuns, std::move(stepRun));
  }
  change.append(change.state().workflowRuns, run);
}

// Request and actor are hashed in one object, so the same params sent by another actor give
// another digest and conflict under the same key.
std::string workflowStartRequestDigest(const WorkflowStartRequest& request, const InvocationActor& actor) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("params");
  records::writeRecord(w, request, records::AbsentKeys::Omitted);
  w.key("authority");
  records::writeRecord(w, actor, records::AbsentKeys::Omitted);
  w.endObject();
  return sha256Hex(text);
}

Result<WorkflowStartResult> startWorkflowRun(DurableState& state, const WorkflowStartRequest& request,
                                             const InvocationActor& actor, std::int64_t nowMs) {
  return changeState(state, [&](StateChange& change) -> Result<WorkflowStartResult> {
    // These checks run before the receipt lookup, so even a repeat must carry a valid key, actor,
    // live invoking run and bounded input.
    if (auto r = validateIdempotencyKey(request.idempotencyKey); !r) return fail(r.error());
    if (auto r = validateInvocationActor(actor); !r) return fail(r.error());
    if (auto r = checkInvokingRun(state, actor); !r) return fail(r.error());
    if (request.inputJson.empty() || request.inputJson.size() > kMaxWorkflowInputBytes) {
      return fail(Error::InvalidWorkflowInput);
    }
    const bool attachmentMode = request.attachmentId.has_value() || request.attachmentRevision.has_value();
    const bool definitionMode = !request.definitionId.empty() || request.definitionRevision != 0;
    // Exactly one mode must be named: attachment_id together with definition_revision 3 sets both
    // and is refused, and a request naming neither is refused too.
    if (attachmentMode == definitionMode) return fail(Error::InvalidWorkflowAuthority);

    // The receipt decides a repeat, even one that later checks would now
    // refuse (the attachment disabled since, the limit reached).
    const std::string digest = workflowStartRequestDigest(request, actor);
    if (const OrchestrationReceipt* receipt = findRecord<OrchestrationReceipt>(state, request.idempotencyKey)) {
      // A receipt of another kind under the key, or one with another digest, conflicts; a matching
      // receipt whose run cannot be found is CorruptStore.
      if (receipt->kind != OrchestrationReceiptKind::WorkflowStart || receipt->requestDigest != digest) {
        return fail(Error::IdempotencyConflict);
      }
      const WorkflowRun* run = findRecord<WorkflowRun>(state, receipt->entityId);
      if (run == nullptr) return fail(Error::CorruptStore);
      return WorkflowStartResult{*run, true};
    }

    auto target = attachmentMode ? attachmentTarget(state, request, actor) : definitionTarget(request, actor);
    if (!target) return fail(target.error());
    const WorkflowDefinition* definition =
        findRecord<WorkflowDefinition>(state, target->definitionId, target->definitionRevision);
    if (definition == nullptr) return fail(Error::UnknownWorkflowDefinition);
    // Unique step ids too: a start keys its step runs by step id.
    if (auto r = validateStoredWorkflowDefinition(*definition); !r) return fail(r.error());

    const WorkflowAttachment* attachment = target->attachment;
    if (auto r = checkWorkflowRunLimits(state, *definition, attachment); !r) return fail(r.error());
    // The step-run bound counts every step of the definition, since one step run is added per
    // step: with 10 stored and 5 steps, the total 15 must not exceed kMaxWorkflowStepRuns.
    if (state.workflowRuns.size() >= kMaxWorkflowRuns || state.orchestrationReceipts.size() >= kMaxOrchestrationReceipts ||
        state.workflowStepRuns.size() + definition->steps.size() > kMaxWorkflowStepRuns) {
      return fail(Error::StoreFull);
    }

    // A run id derived from the key makes the same start the same run on
    // every daemon.
    const bool chosenId = !attachmentMode && !request.runId.empty();
    std::string runId = chosenId ? request.runId : nameBasedUuid(request.idempotencyKey, kNsWorkflowRun);
    if (chosenId && !isUuid(runId)) return fail(Error::InvalidWorkflowRunId);
    // An id already naming a stored run is refused, whether the caller chose it or it was derived.
    if (findRecord<WorkflowRun>(state, runId) != nullptr) return fail(Error::WorkflowRunIdentityConflict);

    // The roots become the run's current steps, at most maximumConcurrentRuns and
    // kMaxRootWorkflowSteps of them.
    auto roots = collectRootWorkflowSteps(*definition);
    if (!roots) return fail(roots.error());
    // Only the digest of the canonical input is kept on the run; input that fails canonicalisation
    // fails the start.
    auto inputDigest = canonicalJsonDigest(request.inputJson);
    if (!inputDigest) return fail(inputDigest.error());

    WorkflowRun run;
    run.id = std::move(runId);
    run.definitionId = definition->id;
    run.definitionRevision = definition->revision;
    run.state = WorkflowRunState::Running;
    run.currentStepIds = *roots;
    run.createdAtMs = nowMs;
    if (attachment != nullptr) {
      run.attachmentId = attachment->id;
      run.attachmentRevision = attachment->revision;
    }
    run.invokingActorId = actor.actorId;
    run.invokingRunId = actor.invokingRunId;
    run.inputDigest = std::move(*inputDigest);

    EventInput& input = change.event(EventKind::WorkflowRunChanged, kWorkflowRunAdmittedSummary, nowMs);
    input.correlationId = run.id;
    // The event's cause is the attachment when one was used, otherwise the definition.
    input.causationId = attachment != nullptr ? attachment->id : definition->id;
    stageWorkflowRun(change, input, run, *definition, nowMs);
    // The receipt ties the key to the new run's id and the request digest, which is what a later
    // repeat looks up.
    if (auto r = appendOrchestrationReceipt(change, request.idempotencyKey, OrchestrationReceiptKind::WorkflowStart,
                                            run.id, std::nullopt, digest);
        !r) {
      return fail(r.error());
    }
    // The run, step runs, event and receipt are all staged before this single install.
    if (auto r = change.install(); !r) return fail(r.error());
    return WorkflowStartResult{std::move(run), false};
  });
}

void writeWorkflowStartResult(json::Writer& w, const WorkflowStartResult& result) {
  // Writes the run and its replayed flag through the shared replayable-result writer under the key
  // "run".
  writeReplayableResult(w, "run", result.run, result.replayed);
}

}  // namespace orvex::divida
